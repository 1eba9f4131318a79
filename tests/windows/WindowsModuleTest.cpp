// The cross-compiled modules as a file manager sees them: the exports by their
// undecorated names, the DLLs they pull in (system DLLs only, the runtime is linked in),
// the machine type and dialog resource 102 control by control.
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace wintest;

namespace {

// Runs each test once per architecture, with the parameter naming the tree to inspect.
class WindowsModule : public ::testing::TestWithParam<const char*> {
protected:
    // A skip in SetUp keeps the test body from running, so build() is reached only when `found_`
    // holds a tree.
    void SetUp() override {
        std::string why;
        found_ = findWindowsBuild(GetParam(), &why);
        if (!found_)
            GTEST_SKIP() << why;
    }
    const WindowsBuild& build() const { return *found_; }

    // Uses the binutils of the tree's own architecture. A failed call is recorded but does not
    // stop the test, and its output is still returned for the caller to parse.
    std::string objdump(const std::string& flags, const std::string& file) const {
        CommandResult r = run(build().toolPrefix() + "objdump " + flags + " " + quote(file));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }

private:
    std::optional<WindowsBuild> found_;
};

// Keeps empty lines inside the text, which exportsOf needs to see where the name table ends; a
// final newline adds no extra line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string lower(std::string text) {
    // The cast matters because std::tolower is undefined for negative values other than EOF.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// Name -> RVA of every export, from objdump -p.
std::map<std::string, std::string> exportsOf(const std::string& dump) {
    // The dump lists addresses and names in two tables joined by an index, so the addresses are
    // kept by index until the names arrive. This relies on the address table being printed first.
    std::map<int, std::string> rvaByIndex;
    std::map<std::string, std::string> byName;
    enum { none, addresses, names } section = none;
    // A line such as "[ 0] +base[ 1] 1a2b Export RVA" yields index 0 and address "1a2b". The
    // address stays text, since it is only compared for equality.
    std::regex addressLine(R"(^\s*\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA)");
    std::regex nameLine(R"(^\s*\[\s*(\d+)\] (\S+)\s*$)");
    // The headings switch the section before any entry is matched, and an empty line closes only
    // the name table. A name whose index had no address line gets an empty string through
    // operator[].
    for (const std::string& line : lines(dump)) {
        std::smatch m;
        if (line.rfind("Export Address Table --", 0) == 0)
            section = addresses;
        else if (line.rfind("[Ordinal/Name Pointer] Table", 0) == 0)
            section = names;
        else if (line.empty() && section == names)
            section = none;
        else if (section == addresses && std::regex_search(line, m, addressLine))
            rvaByIndex[std::stoi(m[1])] = m[2];
        else if (section == names && std::regex_search(line, m, nameLine))
            byName[m[2]] = rvaByIndex[std::stoi(m[1])];
    }
    return byName;
}

// Returns the names in dump order with their case unchanged; isSystemDll does the case folding.
std::vector<std::string> importedDlls(const std::string& dump) {
    std::vector<std::string> out;
    std::regex dllLine(R"(DLL Name: (\S+))");
    for (const std::string& line : lines(dump)) {
        std::smatch m;
        if (std::regex_search(line, m, dllLine))
            out.push_back(m[1]);
    }
    return out;
}

// The prefix covers the many small C runtime DLLs, such as api-ms-win-crt-heap-l1-1-0.dll. A
// compiler runtime like libstdc++-6.dll is in neither group, so linking it dynamically fails the
// import test.
bool isSystemDll(const std::string& name) {
    static const std::set<std::string> system = {"kernel32.dll", "user32.dll", "comctl32.dll", "gdi32.dll",
                                                  "msvcrt.dll",   "ucrtbase.dll"};
    std::string n = lower(name);
    return system.count(n) != 0 || n.rfind("api-ms-win-crt-", 0) == 0;
}

TEST_P(WindowsModule, ExportsExactlyTheHostsEntryPointsUndecorated) {
    std::map<std::string, std::string> exports = exportsOf(objdump("-p", build().dll()));
    std::vector<std::string> names;
    // std::map iterates in sorted order, so `expected` must be kept sorted too. Comparing whole
    // lists catches an additional export as well as a missing one, and a stdcall suffix such as
    // "@16" on i686 would also differ.
    for (const auto& [name, rva] : exports)
        names.push_back(name);
    std::vector<std::string> expected = {"FsDeleteFile",  "FsExecuteFile", "FsFindClose",      "FsFindFirst",
                                         "FsFindNext",    "FsGetDefRootName", "FsGetFile",     "FsInit",
                                         "FsMkDir",       "FsPutFile",     "FsRemoveDir",      "FsRenMovFile",
                                         "FsStatusInfo"};
    EXPECT_EQ(names, expected);
    // FsRemoveDir is FsDeleteFile under a second name.
    ASSERT_TRUE(exports.count("FsRemoveDir") && exports.count("FsDeleteFile"));
    // Two names without an address would both map to an empty string and compare equal, so one is
    // first shown to be filled.
    EXPECT_FALSE(exports["FsDeleteFile"].empty());
    EXPECT_EQ(exports["FsRemoveDir"], exports["FsDeleteFile"]);
}

TEST_P(WindowsModule, NeedsOnlySystemDllsAndHasTheRightMachineType) {
    std::string format = std::string(GetParam()) == "i686" ? "pei-i386" : "pei-x86-64";
    for (const std::string& file : {build().dll(), build().exe()}) {
        // objdump -f names the object format, which tells a 32-bit x86 image from a 64-bit one.
        EXPECT_NE(objdump("-f", file).find("file format " + format), std::string::npos) << file;
        std::vector<std::string> dlls = importedDlls(objdump("-p", file));
        // Without this, a dump in which no import line was recognised would pass the loop below
        // without checking anything.
        EXPECT_FALSE(dlls.empty()) << file;
        for (const std::string& dll : dlls)
            EXPECT_TRUE(isSystemDll(dll)) << file << " imports " << dll;
    }
}

/// One control of the dialog as windres prints it back from the DLL.
struct ControlLine {
    const char* text;
    // Labels and group boxes share -1, so an id does not identify an entry; its place in the table
    // does.
    int id;
    const char* windowClass;
    // Styles are kept as the text windres prints, since whole lines are compared.
    const char* style;
    // Position and size in dialog units, not pixels.
    int x, y, w, h;
    const char* extendedStyle; ///< "" for none
};

// Button 0x50010001: WS_CHILD|WS_VISIBLE|WS_TABSTOP|BS_DEFPUSHBUTTON; check boxes add
// BS_AUTOCHECKBOX|BS_FLAT (0x8003); edits ES_RIGHT|ES_AUTOHSCROLL (0x82) with the sunken
// WS_EX_CLIENTEDGE (0x200); labels WS_GROUP (0x20000); the picker DTS_RIGHTALIGN (0x20).
// windres prints class names in capitals (they are case-insensitive).
constexpr ControlLine dialogControls[] = {
    {"OK", 1, "BUTTON", "0x50010001", 63, 111, 50, 14, ""},
    {"Cancel", 2, "BUTTON", "0x50010000", 125, 111, 50, 14, ""},
    {"", 1000, "EDIT", "0x50010082", 36, 69, 40, 12, "0x200"},
    {"Read", 1001, "BUTTON", "0x50018003", 15, 18, 33, 10, ""},
    {"Owner", -1, "BUTTON", "0x50000007", 7, 7, 69, 55, ""},
    {"Write", 1002, "BUTTON", "0x50018003", 15, 32, 33, 10, ""},
    {"Execute", 1003, "BUTTON", "0x50018003", 15, 46, 42, 10, ""},
    {"Read", 1004, "BUTTON", "0x50018003", 90, 18, 33, 10, ""},
    {"Group", -1, "BUTTON", "0x50000007", 82, 7, 69, 55, ""},
    {"Write", 1005, "BUTTON", "0x50018003", 90, 32, 33, 10, ""},
    {"Execute", 1006, "BUTTON", "0x50018003", 90, 46, 42, 10, ""},
    {"Read", 1007, "BUTTON", "0x50018003", 165, 18, 33, 10, ""},
    {"Other", -1, "BUTTON", "0x50000007", 157, 7, 69, 55, ""},
    {"Write", 1008, "BUTTON", "0x50018003", 165, 32, 33, 10, ""},
    {"Execute", 1009, "BUTTON", "0x50018003", 165, 46, 42, 10, ""},
    {"UID:", -1, "STATIC", "0x50020000", 13, 71, 16, 8, ""},
    {"", 1010, "EDIT", "0x50010082", 111, 69, 40, 12, "0x200"},
    {"GID:", -1, "STATIC", "0x50020000", 88, 71, 16, 8, ""},
    {"", 1011, "EDIT", "0x50010082", 186, 69, 40, 12, "0x200"},
    {"mode:", -1, "STATIC", "0x50020000", 163, 71, 20, 8, ""},
    {"DateTimePicker1", 1012, "SYSDATETIMEPICK32", "0x50010020", 35, 87, 116, 15, ""},
    {"Time:", -1, "STATIC", "0x50020000", 13, 90, 18, 8, ""},
};

TEST_P(WindowsModule, CarriesThePropertiesDialogAsResource102) {
    // windres turns the compiled resource back into script text, so the test sees what is really
    // in the DLL and not the source script.
    CommandResult r = run(build().toolPrefix() + "windres -i " + quote(build().dll()) + " -O rc");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> text = lines(r.output);
    // The heading must match as a whole line, which fixes the resource number, the dialog type and
    // its size of 233 by 132 units in one step.
    auto at = std::find(text.begin(), text.end(), "102 DIALOGEX 0, 0, 233, 132");
    ASSERT_NE(at, text.end()) << r.output;
    std::vector<std::string> body(at + 1, text.end());
    ASSERT_GE(body.size(), std::size(dialogControls) + 4);
    // DS_MODALFRAME|DS_CENTER|DS_SETFONT|WS_POPUP|WS_CAPTION|WS_SYSMENU.
    EXPECT_EQ(body[0], "STYLE 0x80c808c0");
    EXPECT_EQ(body[1], "CAPTION \"Properties\"");
    EXPECT_EQ(body[2], "FONT 8, \"MS Sans Serif\"");
    EXPECT_EQ(body[3], "BEGIN");
    // Controls are compared by position because their order in the resource sets the tab order.
    // One inserted control therefore makes the following entries fail too; the first failing index
    // is the one to look at.
    for (std::size_t i = 0; i < std::size(dialogControls); ++i) {
        const ControlLine& c = dialogControls[i];
        // The Cancel entry becomes CONTROL "Cancel", 2, "BUTTON", 0x50010000, 125, 111, 50, 14
        // after two spaces. An entry with an extended style goes on with ", 0x200, 0", where the
        // last 0 is the help id.
        std::string expected = "  CONTROL \"" + std::string(c.text) + "\", " + std::to_string(c.id) + ", \"" +
                               c.windowClass + "\", " + c.style + ", " + std::to_string(c.x) + ", " +
                               std::to_string(c.y) + ", " + std::to_string(c.w) + ", " + std::to_string(c.h) +
                               (*c.extendedStyle ? std::string(", ") + c.extendedStyle + ", 0" : std::string());
        EXPECT_EQ(body[4 + i], expected) << "control " << i;
    }
    // An additional control at the end of the dialog would stand here in place of END.
    EXPECT_EQ(body[4 + std::size(dialogControls)], "END");
}

// These strings also form the tool prefix and the default folder name, so they must be spelled as
// the toolchain spells them. A missing tree skips the tests of its own architecture only.
INSTANTIATE_TEST_SUITE_P(Arch, WindowsModule, ::testing::Values("i686", "x86_64"));

} // namespace
