// Names between the host and the volume. A volume stores names as bytes, by convention
// UTF-8; the host shows and hands over names in its ANSI code page. Every name the host
// sees comes from showName, every name or path it gives goes through takePath, so that a
// shown name always leads back to the one stored name it came from.
//
// Showing a stored name: each UTF-8 character that has an exact form in the code page
// (converting to it and back gives the same character) is shown in that form. Every byte
// of a character that has none, and every byte that is not part of valid UTF-8, is shown
// as '%' and two upper-case hex digits ("caf\xE9" is shown as "caf%E9" in any code page,
// the emoji U+1F389 as "%F0%9F%8E%89" outside UTF-8). So is each character Windows forbids
// in a file name (0x01 to 0x1F and `" * : < > ? \ |`: "a:b" is shown as "a%3Ab"), and a dot
// or blank that ends a name, which Windows would drop (only the last one: "a. " is shown as
// "a.%20"; "." and ".." stay). These escapes are read back, and "%2E" and "%20" only where
// they end a name; a '%' of the stored name is shown as "%25" just where such an escape
// would follow it ("%C3" is shown as "%25C3", "x%2E" as "x%252E"; "%41", "%2Ex" and "50%"
// stay as they are). A name that is plain ASCII without such a character or sequence is
// shown byte for byte as stored.
//
// Taking a path: the whole text is converted from the code page first and only then split
// at '\' and '/' (a double-byte character whose second byte is 0x5C is not cut); in each
// component the escapes above are undone and the rest is encoded as UTF-8. A component that
// only its escapes make "." or ".." is refused: no stored name is shown so.
//
// When the host's code page is UTF-8 (65001), names pass unchanged both ways but for the
// escapes of forbidden characters, final dots and blanks and the '%' before such an escape.
#pragma once

#include <string>
#include <string_view>

namespace ext2bridge {

/// The host's form of the stored name `stored`. false when the host cannot be shown the
/// name: it holds a slash (only a damaged folder does), where any host path would split it.
bool showName(std::string_view stored, std::string &shown);

/// The stored form of a path in the host's form (`hostPath`, separators '\' or '/'): the
/// components in stored form joined by '/', the separators where the host had them.
/// false when the text is not valid in the host's code page, or a component is "." or ".."
/// only by its escapes: no stored name answers it.
bool takePath(std::string_view hostPath, std::string &stored);

/// The host's form of a stored path (components joined by '/'), components joined by
/// '\'. false when a component cannot be shown (see showName).
bool showPath(std::string_view storedPath, std::string &shown);

} // namespace ext2bridge
