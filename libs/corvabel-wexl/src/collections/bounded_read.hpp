#pragma once

// Reading a file that a collection holds, shared by the collection storage
// and the older collection layer: only when the open file lies in the
// collection's folder, and never more than kMaxCollectionFileBytes.

#include <filesystem>
#include <string>

namespace corvabel::wexl::collections::detail {

// What read_bounded answers, beside 0 and an errno, for a file larger than a
// collection reads.
inline constexpr int kTooLarge = -2;

// Whether the open file lies below `root` (resolved). The kernel's own name
// for the descriptor is compared, so a link swapped in after any earlier
// check cannot lead elsewhere. Where /proc cannot tell, the file must be the
// very one that `path`, resolved, names.
[[nodiscard]] bool opened_below(int fd, const std::filesystem::path& path, const std::filesystem::path& root);

// The open regular file, from its start, into `bytes`: 0, the errno of the
// failed call, or kTooLarge. The size is checked on the descriptor first,
// and no more than one byte beyond the limit is ever read, should the file
// grow meanwhile.
[[nodiscard]] int read_bounded(int fd, std::string& bytes);

}  // namespace corvabel::wexl::collections::detail
