// Splitting a path for the operations that add or remove a name: trailing slashes are
// dropped ("a/b/" names "b" in "a"), then the path is cut at its last slash.
#pragma once

#include <cstring>
#include <string>

namespace ext2bridge {

struct PathParts {
    std::string parent; ///< up to and including the last slash; "/" when there is none
    std::string name;   ///< empty for the root or an empty path
};

inline PathParts splitForChange(const char* path) {
    std::string text = path ? path : "";
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    PathParts parts;
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        parts.parent = "/";
        parts.name = text;
    } else {
        parts.parent = text.substr(0, slash + 1);
        parts.name = text.substr(slash + 1);
    }
    return parts;
}

/// "." and ".." are never added, removed or renamed by name.
inline bool isDotName(const std::string& name) { return name == "." || name == ".."; }

} // namespace ext2bridge
