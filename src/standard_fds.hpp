#pragma once

namespace greetline {

// Opens /dev/null (or, where there is none, another descriptor that takes
// no data) onto any of descriptors 0, 1 and 2 that the service was started
// without. Otherwise the listener could become descriptor 1, and the
// error line would be written into the listener instead of to a reader.
void openMissingStandardDescriptors() noexcept;

}  // namespace greetline
