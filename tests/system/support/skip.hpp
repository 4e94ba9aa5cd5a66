#pragma once

#include <string>

namespace greetline::systest {

// Whether a test that cannot run here must fail instead of being skipped:
// in CI (CI=true) and with GREETLINE_NO_SKIP=1, where every tool and
// privilege the suite needs is present, so a skip would only hide a test
// that never ran.
bool skipsMustFail();

// The one way a test gives up for want of a tool, a privilege or a kernel
// feature (unshare, strace, ss, descriptors, IPv6): a skip with the reason,
// or a fatal failure with it where skips must fail. The caller returns at
// once (`return cannotRunHere(why);`); a fixture's subclass checks
// testStopped() after the base SetUp.
void cannotRunHere(const std::string& reason);

// The service under test is built the way the tests are: whether that build
// runs under ThreadSanitizer, whose runtime changes how signals arrive.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif

// Whether the service runs with a sanitizer's runtime, which must be the
// first library loaded: a preloaded one ahead of it stops the start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// A skip that belongs to the build variant, not to the machine (a row the
// ThreadSanitizer build cannot take): a skip everywhere, and says so.
void skipInThisBuild(const std::string& reason);

// A skip for a row that needs a dynamically linked service (a preloaded
// library in it): the static build's variant (.ci/steps/90-static.sh)
// counts these apart from every other skip, which fails there.
void skipForStaticService(const std::string& reason);

// True once the running test is skipped or has failed fatally.
bool testStopped();

}  // namespace greetline::systest
