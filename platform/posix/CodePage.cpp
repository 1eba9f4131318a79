// Code-page conversions of the POSIX stand-in through iconv. UTF-16 goes in and out as
// UTF-16LE bytes assembled explicitly, so the host's byte order does not matter. A text
// converted to the code page is converted back and compared, as the Windows side does:
// a character that iconv maps one way only (the yen sign to 0x5C in 932) has no exact form.
// Where Windows gives a byte that its code page leaves undefined the C1 control of the same
// value and back (0x81 and U+0081 in 1252) and iconv refuses it, the stand-in does as
// Windows does, so both builds show such a name alike.
#include "platform/posix/CodePage.h"
#include "platform/Platform.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

/// The pair of converters of one code page, opened once and kept for the process.
struct Converters {
    iconv_t toWide = iconv_t(-1);
    iconv_t fromWide = iconv_t(-1);
    /// Bytes outside the code page that Windows takes as the C1 control of the same value.
    std::string controlBytes;
    Converters() = default;
    Converters(const Converters &) = delete;
    Converters &operator=(const Converters &) = delete;
    ~Converters() {
        if (toWide != iconv_t(-1))
            iconv_close(toWide);
        if (fromWide != iconv_t(-1))
            iconv_close(fromWide);
    }
};

std::mutex lock;
std::uint32_t current = defaultCodePage;
std::map<std::uint32_t, std::unique_ptr<Converters>> opened;

/// The undefined bytes of a code page that Windows converts to U+0080..U+009F and back.
std::string windowsControlBytes(std::uint32_t codePage) {
    switch (codePage) {
    case 1252:
        return "\x81\x8d\x8f\x90\x9d";
    case 1251:
        return "\x98";
    case 932:
        return "\x80";
    default:
        return "";
    }
}

std::string iconvName(std::uint32_t codePage) {
    if (codePage == codePageUtf8)
        return "UTF-8";
    return "CP" + std::to_string(codePage);
}

/// The converters of `codePage`, or null when iconv has none; `lock` is held.
const Converters *convertersOf(std::uint32_t codePage) {
    auto found = opened.find(codePage);
    if (found != opened.end())
        return found->second.get();
    const std::string name = iconvName(codePage);
    auto c = std::make_unique<Converters>();
    c->toWide = iconv_open("UTF-16LE", name.c_str());
    c->fromWide = iconv_open(name.c_str(), "UTF-16LE");
    if (c->toWide == iconv_t(-1) || c->fromWide == iconv_t(-1))
        return nullptr;
    c->controlBytes = windowsControlBytes(codePage);
    return opened.emplace(codePage, std::move(c)).first->second.get();
}

enum class Direction { toWide, fromWide };

/// Converts a control byte of `c` where iconv stopped (a byte in the code page, a UTF-16LE
/// unit for the other direction): true with it consumed and appended.
bool convertControl(const Converters &c, Direction direction, char *&in, std::size_t &inLeft,
                    std::string &out) {
    if (direction == Direction::toWide) {
        if (c.controlBytes.find(*in) == std::string::npos)
            return false;
        out.push_back(*in);
        out.push_back('\0');
        ++in;
        --inLeft;
        return true;
    }
    if (inLeft < 2 || in[1] != '\0' || c.controlBytes.find(in[0]) == std::string::npos)
        return false;
    out.push_back(in[0]);
    in += 2;
    inLeft -= 2;
    return true;
}

/// Runs one whole conversion; false on any input iconv refuses or cannot finish.
bool convert(const Converters &c, Direction direction, const char *input, std::size_t length,
             std::string &out) {
    iconv_t cd = direction == Direction::toWide ? c.toWide : c.fromWide;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    out.clear();
    std::vector<char> buffer(4 * length + 16);
    char *in = const_cast<char *>(input);
    std::size_t inLeft = length;
    for (;;) {
        char *to = buffer.data();
        std::size_t toLeft = buffer.size();
        std::size_t r = iconv(cd, inLeft ? &in : nullptr, inLeft ? &inLeft : nullptr, &to, &toLeft);
        out.append(buffer.data(), std::size_t(to - buffer.data()));
        if (r != std::size_t(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno == EILSEQ && convertControl(c, direction, in, inLeft, out)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno != E2BIG)
            return false;
    }
    // Flush a stateful converter's closing sequence.
    char *to = buffer.data();
    std::size_t toLeft = buffer.size();
    if (iconv(cd, nullptr, nullptr, &to, &toLeft) == std::size_t(-1))
        return false;
    out.append(buffer.data(), std::size_t(to - buffer.data()));
    return true;
}

std::string wideBytes(const char16_t *text, std::size_t length) {
    std::string bytes;
    bytes.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(char(text[i] & 0xFF));
        bytes.push_back(char(text[i] >> 8));
    }
    return bytes;
}

} // namespace

bool setHostCodePage(std::uint32_t codePage) {
    std::lock_guard<std::mutex> hold(lock);
    if (!convertersOf(codePage))
        return false;
    current = codePage;
    return true;
}

std::uint32_t hostCodePage() {
    std::lock_guard<std::mutex> hold(lock);
    return current;
}

bool hostToWide(const char *text, std::size_t length, std::u16string &out) {
    std::lock_guard<std::mutex> hold(lock);
    const Converters *c = convertersOf(current);
    std::string bytes;
    if (!c || !convert(*c, Direction::toWide, text, length, bytes) || bytes.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        out.push_back(char16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8));
    return true;
}

bool wideToHost(const char16_t *text, std::size_t length, std::string &out) {
    std::lock_guard<std::mutex> hold(lock);
    const Converters *c = convertersOf(current);
    const std::string wide = wideBytes(text, length);
    std::string back;
    if (!c || !convert(*c, Direction::fromWide, wide.data(), wide.size(), out))
        return false;
    return convert(*c, Direction::toWide, out.data(), out.size(), back) && back == wide;
}

} // namespace platform

// --- export for the test host (POSIX build only) --------------------------------------

extern "C" __attribute__((visibility("default"))) int FsSetCodePage(unsigned codePage) {
    return platform::setHostCodePage(codePage) ? 1 : 0;
}
