// Shell-like word splitting of batch lines (see CommandWords.h).
#include "tools/CommandWords.h"

#include <cstring>

namespace fshost {

// A single pass collects characters into the current word and stores it at a blank or at the end
// of the line. On failure `words` keeps those completed before the error; `why` is written only
// then.
bool splitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& why) {
    words.clear();
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        // Set before any quote is read, so an empty pair still counts: a '' b gives three words,
        // the middle one empty.
        inWord = true;
        if (c == '\\') {
            if (++i == line.size()) {
                why = "a backslash ends the line";
                return false;
            }
            word += line[i];
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                why = "unterminated single quote";
                return false;
            }
            word.append(line, i + 1, end - i - 1);
            // Stops on the closing quote without ending the word, so a'b c'd becomes the one word
            // ab cd.
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) {
                    why = "unterminated double quote";
                    return false;
                }
                if (line[i] == '"')
                    break;
                // Before other characters the backslash stays: "\hda1" and "\\hda1" both give
                // \hda1.
                if (line[i] == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1]))
                    ++i;
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

} // namespace fshost
