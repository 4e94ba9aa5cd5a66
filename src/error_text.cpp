/*
 * Turns an errno value into a fixed English text by searching a table built at compile time. The
 * compiler fills in the platform's numbers from the errno macros, and a check during compilation
 * refuses a table in which two rows share one. The lookup and the row count only read that
 * constant table, so they allocate nothing, need no set-up call and can run from several threads
 * at once. A number without a row gives an empty view, which formatErrorLine takes as its cue to
 * print "errno " and the number instead.
 */
#include "error_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace greetline {

namespace {

// The rows below are filled by position, so the member order must stay number first, text second.
// Each text views a string literal and owns nothing. Keep texts short: ErrorLine holds 192 bytes
// for the whole line and cuts off what does not fit, the closing line feed included.
struct ErrorText {
    // cppcheck-suppress unusedStructMember
    int code;
    // cppcheck-suppress unusedStructMember
    std::string_view text;
};

// Keyed by name, not by number: the numbers differ between architectures
// (MIPS, Alpha, SPARC and PA-RISC have their own), the texts must not. These
// are the errors of the generic Linux numbering 1-132 (41 and 58 are unused
// there); an error that has no row here, such as the extra ones of MIPS,
// reads as its number. EDOTDOT and ESTALE keep their historical wording.
constexpr auto kErrorTexts = std::to_array<ErrorText>({
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTBLK, "block device required"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
    {ECHRNG, "channel number out of range"},
    {EL2NSYNC, "level 2 not synchronized"},
    {EL3HLT, "level 3 halted"},
    {EL3RST, "level 3 reset"},
    {ELNRNG, "link number out of range"},
    {EUNATCH, "protocol driver not attached"},
    {ENOCSI, "no CSI structure available"},
    {EL2HLT, "level 2 halted"},
    {EBADE, "invalid exchange"},
    {EBADR, "invalid request descriptor"},
    {EXFULL, "exchange full"},
    {ENOANO, "no anode"},
    {EBADRQC, "invalid request code"},
    {EBADSLT, "invalid slot"},
    {EBFONT, "bad font file format"},
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
    {ENONET, "machine is not on the network"},
    {ENOPKG, "package not installed"},
    {EREMOTE, "object is remote"},
    {ENOLINK, "link has been severed"},
    {EADV, "advertise error"},
    {ESRMNT, "srmount error"},
    {ECOMM, "communication error on send"},
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
    {EDOTDOT, "RFS specific error"},
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTUNIQ, "name not unique on network"},
    {EBADFD, "file descriptor in bad state"},
    {EREMCHG, "remote address changed"},
    {ELIBACC, "can not access a needed shared library"},
    {ELIBBAD, "accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "attempting to link in too many shared libraries"},
    {ELIBEXEC, "cannot exec a shared library directly"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {ERESTART, "interrupted system call should be restarted"},
    {ESTRPIPE, "streams pipe error"},
    {EUSERS, "too many users"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "too many references: cannot splice"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale NFS file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {ENOTNAM, "not a XENIX named type file"},
    {ENAVAIL, "no XENIX semaphores available"},
    {EISNAM, "is a named type file"},
    {EREMOTEIO, "remote I/O error"},
    {EDQUOT, "disk quota exceeded"},
    {ENOMEDIUM, "no medium found"},
    {EMEDIUMTYPE, "wrong medium type"},
    {ECANCELED, "operation canceled"},
    {ENOKEY, "required key not available"},
    {EKEYEXPIRED, "key has expired"},
    {EKEYREVOKED, "key has been revoked"},
    {EKEYREJECTED, "key was rejected by service"},
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
    {ERFKILL, "operation not possible due to RF-kill"},
});

// Two rows with one number would make the table's answer depend on row
// order; on every architecture each of these names is an error of its own.
consteval bool everyCodeOnce()
{
    // Each row is compared with the rows after it, so a pair is met once and no row meets itself:
    // three rows give the pairs 0-1, 0-2 and 1-2. For the last row the inner loop has nothing to
    // do. The quadratic cost falls on the compiler alone, since a consteval function cannot be
    // called at run time.
    for (std::size_t i = 0; i < kErrorTexts.size(); ++i) {
        for (std::size_t j = i + 1; j < kErrorTexts.size(); ++j) {
            // Aliases end up here: Linux defines EWOULDBLOCK as EAGAIN, so adding a row for it
            // beside the EAGAIN row would repeat the number.
            if (kErrorTexts[i].code == kErrorTexts[j].code) {
                return false;
            }
        }
    }
    return true;
}
// A clash stops the build; otherwise the later of the two rows could never be reached, because the
// search in errnoText ends at the first match.
static_assert(everyCodeOnce(), "two error names share a number on this architecture");

}  // namespace

// The code is passed in rather than read from errno, so calls made since the failure cannot change
// the answer. The view returned stays valid for the whole run, and the caller has nothing to free.
std::string_view errnoText(int code) noexcept
{
    // A linear search lets the rows stand in any order, which matters because sorting them by
    // number for one architecture would not hold on another.
    const auto* const found =
        std::find_if(kErrorTexts.begin(), kErrorTexts.end(),
                     [code](const ErrorText& row) { return row.code == code; });
    // With the generic numbering, 2 finds the ENOENT row and gives "no such file or directory",
    // while 41 runs off the end and gives the empty view. Zero and negative numbers do the same.
    // No row may have an empty text, or the caller would take it for a missing one.
    return found == kErrorTexts.end() ? std::string_view{} : found->text;
}

// Taken from the table itself, so it follows when rows are added or removed.
std::size_t describedErrorCount() noexcept
{
    return kErrorTexts.size();
}

}  // namespace greetline
