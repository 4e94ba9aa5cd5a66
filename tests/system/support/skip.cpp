/*
 * Ends a test that cannot go on, as a skip or, for cannotRunHere under the strict settings, as a
 * fatal failure. The GoogleTest macros return only from the function they stand in, so the calling
 * test must return as well.
 */
#include "skip.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>

namespace greetline::systest {

namespace {

bool environmentIs(const char* name, std::string_view value)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the tests sets these
    const char* current = std::getenv(name);
    return current != nullptr && value == current;
}

}  // namespace

bool skipsMustFail()
{
    return environmentIs("CI", "true") || environmentIs("GREETLINE_NO_SKIP", "1");
}

void cannotRunHere(const std::string& reason)
{
    if (skipsMustFail()) {
        // GTEST_FAIL returns from this function, so the skip below is not reached.
        GTEST_FAIL() << "cannot run here, and skips fail under CI=true or GREETLINE_NO_SKIP=1: "
                     << reason;
    }
    GTEST_SKIP() << reason;
}

void skipInThisBuild(const std::string& reason)
{
    GTEST_SKIP() << "not in this build variant: " << reason;
}

void skipForStaticService(const std::string& reason)
{
    GTEST_SKIP() << "not with a statically linked service: " << reason;
}

bool testStopped()
{
    return ::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure();
}

}  // namespace greetline::systest
