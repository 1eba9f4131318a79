// What Windows makes of the last component (leaf) of a local path. A leaf that is a device
// name (con, prn, aux, nul, com1-9, lpt1-9 and their superscript forms, conin$, conout$;
// with or without an extension, blanks before the extension ignored) opens that device; a
// ':' names an alternate data stream of the file before it; trailing dots and blanks are
// dropped, so another file than the one named is opened; control characters and < > " | ?
// * are refused. The module refuses every such leaf for the files it creates, and the POSIX
// stand-in makes of them what Windows makes, so that a native test sees a breach.
// Portable: no OS call.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform {

enum class LeafKind {
    plain,   ///< a file of exactly this name
    device,  ///< opens a device
    stream,  ///< an alternate data stream of another file
    renamed, ///< trailing dots or blanks: Windows opens another name
    invalid, ///< a character Windows refuses in names, or no leaf at all
};

/// The leaf of `path`: after its last '\' or '/', or after a drive prefix "X:".
inline std::string_view leafOf(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/");
    if (cut != std::string_view::npos)
        return path.substr(cut + 1);
    if (path.size() >= 2 && path[1] == ':')
        return path.substr(2);
    return path;
}

inline bool isDeviceBaseName(std::string_view base) {
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto is = [&](std::string_view name) {
        if (base.size() != name.size())
            return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (lower(base[i]) != name[i])
                return false;
        return true;
    };
    for (std::string_view name : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (is(name))
            return true;
    if (base.size() != 4)
        return false;
    const bool port = (lower(base[0]) == 'c' && lower(base[1]) == 'o' && lower(base[2]) == 'm') ||
                      (lower(base[0]) == 'l' && lower(base[1]) == 'p' && lower(base[2]) == 't');
    const unsigned char digit = static_cast<unsigned char>(base[3]);
    // '1'-'9' and the superscripts 1, 2, 3 of the ANSI code page.
    return port && ((digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

/// What Windows makes of the leaf of `path` (see above).
inline LeafKind classifyLeaf(std::string_view path) {
    const std::string_view leaf = leafOf(path);
    if (leaf.empty())
        return LeafKind::invalid;
    if (isDeviceBaseName(leaf.substr(0, leaf.find('.'))))
        return LeafKind::device;
    for (char c : leaf)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>\"|?*", c))
            return LeafKind::invalid;
    if (leaf.find(':') != std::string_view::npos)
        return LeafKind::stream;
    if (leaf.back() == '.' || leaf.back() == ' ')
        return LeafKind::renamed;
    return LeafKind::plain;
}

} // namespace platform
