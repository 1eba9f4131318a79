// The properties dialog procedure and showMode, run natively under the stand-in dialog
// manager with scripted user steps; the mode conversion of the chmod command; and the
// stand-in's Win32 semantics that the procedure relies on (GetDlgItemInt, scripts).
#include "platform/posix/DialogStandIn.h"
#include "plugin/Properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace ext2bridge;

namespace {

// The procedure's tests run the dialog as the module does, after registering its classes.
class RegisteredClasses : public ::testing::Environment {
public:
    void SetUp() override { platform::registerDateControls(); }
};
const auto* const registeredClasses = ::testing::AddGlobalTestEnvironment(new RegisteredClasses);

TEST(PropertiesModeTest, OctalDigitsToMode) {
    struct Case {
        std::int32_t n;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {755, 0755}, {4755, 04755}, {789, 0701}, {0, 0},     {644, 0644},
        {7777, 07777}, {17777, 07777}, // digits above the thousands are ignored
        {8, 0},      {9, 1},           {-1, 07}, {-755, 0133}, // signed truncating division
    };
    for (const Case& c : cases)
        EXPECT_EQ(octalDigitsToMode(c.n), c.mode) << c.n;
}

/// A UTC FILETIME of a calendar time, through the platform's own conversion.
platform::FileTime fileTimeOf(std::uint16_t y, std::uint16_t mo, std::uint16_t d, std::uint16_t h,
                              std::uint16_t mi, std::uint16_t s) {
    platform::SystemTime st{y, mo, 0, d, h, mi, s, 0};
    platform::FileTime ft{};
    EXPECT_TRUE(platform::systemTimeToFileTime(&st, &ft));
    return ft;
}

struct DialogCase {
    const char* name;
    std::uint16_t mode, uid, gid; // state before
    const char* steps;
    std::intptr_t result;
    std::uint16_t modeAfter, uidAfter, gidAfter;
    const char* opened; // without the time
    const char* closed;
};

class PropertiesDialogTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(PropertiesDialogTest, ScriptedUser) {
    const DialogCase& c = GetParam();
    propertiesState = PropertiesState{fileTimeOf(2021, 3, 4, 5, 6, 7), c.mode, c.gid, c.uid};
    ASSERT_TRUE(platform::standin::setDialogScript(c.steps));
    std::intptr_t result = platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0);
    const platform::standin::DialogReport& report = platform::standin::lastDialogReport();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(propertiesState.mode, c.modeAfter);
    EXPECT_EQ(propertiesState.uid, c.uidAfter);
    EXPECT_EQ(propertiesState.gid, c.gidAfter);
    EXPECT_EQ(report.opened, std::string(c.opened) + " time=2021-03-04T05:06:07");
    EXPECT_EQ(report.closed.substr(0, report.closed.find(" time=")), c.closed);
}

const DialogCase dialogCases[] = {
    {"Mode644", 0100755, 0, 0, "mode=644,ok", 1, 0644, 0, 0, "boxes=rwxr-xr-x mode=0755 uid=0 gid=0",
     "boxes=rw-r--r-- mode=0644 uid=0 gid=0"},
    {"Mode0644", 0100755, 0, 0, "mode=0644,ok", 1, 0644, 0, 0, "boxes=rwxr-xr-x mode=0755 uid=0 gid=0",
     "boxes=rw-r--r-- mode=0644 uid=0 gid=0"},
    {"Mode7777", 0100644, 0, 0, "mode=7777,ok", 1, 07777, 0, 0, "boxes=rw-r--r-- mode=0644 uid=0 gid=0",
     "boxes=rwxrwxrwx mode=7777 uid=0 gid=0"},
    {"ModeInvalidKeepsValue", 0104755, 0, 0, "mode=7a,ok", 1, 0104755, 0, 0, "boxes=rwxr-xr-x mode=4755 uid=0 gid=0",
     "boxes=rwxr-xr-x mode=4755 uid=0 gid=0"},
    {"UidModulo65536", 0100644, 1000, 100, "uid=70000,ok", 1, 0100644, 4464, 100,
     "boxes=rw-r--r-- mode=0644 uid=1000 gid=100", "boxes=rw-r--r-- mode=0644 uid=4464 gid=100"},
    {"UidNotANumber", 0100644, 1000, 100, "uid=abc,ok", 1, 0100644, 1000, 100,
     "boxes=rw-r--r-- mode=0644 uid=1000 gid=100", "boxes=rw-r--r-- mode=0644 uid=1000 gid=100"},
    {"UidNegative", 0100644, 1000, 100, "uid=-5,ok", 1, 0100644, 1000, 100,
     "boxes=rw-r--r-- mode=0644 uid=1000 gid=100", "boxes=rw-r--r-- mode=0644 uid=1000 gid=100"},
    {"UidBeyond32Bits", 0100644, 1000, 100, "uid=4294967296,ok", 1, 0100644, 1000, 100,
     "boxes=rw-r--r-- mode=0644 uid=1000 gid=100", "boxes=rw-r--r-- mode=0644 uid=1000 gid=100"},
    {"GidWithBlanks", 0100644, 1000, 100, "gid= 42 ,ok", 1, 0100644, 1000, 42,
     "boxes=rw-r--r-- mode=0644 uid=1000 gid=100", "boxes=rw-r--r-- mode=0644 uid=1000 gid=42"},
    {"ClickKeepsSetuid", 0100644, 0, 0, "mode=4755,click=1009,ok", 1, 04754, 0, 0,
     "boxes=rw-r--r-- mode=0644 uid=0 gid=0", "boxes=rwxr-xr-- mode=4754 uid=0 gid=0"},
    {"ClickKeepsFileType", 0102644, 0, 0, "click=1002,click=1007,ok", 1, 0102440, 0, 0,
     "boxes=rw-r--r-- mode=2644 uid=0 gid=0", "boxes=r--r----- mode=2440 uid=0 gid=0"},
    {"CancelKeepsEdits", 0100644, 1, 2, "uid=7,click=1001,cancel", 0, 0100244, 7, 2,
     "boxes=rw-r--r-- mode=0644 uid=1 gid=2", "boxes=-w-r--r-- mode=0244 uid=7 gid=2"},
    {"NoStepsCancels", 0100600, 1, 2, "", 0, 0100600, 1, 2, "boxes=rw------- mode=0600 uid=1 gid=2",
     "boxes=rw------- mode=0600 uid=1 gid=2"},
    {"TypedThenOkStillTaken", 040755, 0, 0, "gid=9,uid=8,mode=700,ok", 1, 0700, 8, 9,
     "boxes=rwxr-xr-x mode=0755 uid=0 gid=0", "boxes=rwx------ mode=0700 uid=8 gid=9"},
};

INSTANTIATE_TEST_SUITE_P(Steps, PropertiesDialogTest, ::testing::ValuesIn(dialogCases),
                         [](const ::testing::TestParamInfo<DialogCase>& param) { return param.param.name; });

TEST(PropertiesDialogTimeTest, PickerTimeIsTakenOnOkOnly) {
    propertiesState = PropertiesState{fileTimeOf(2021, 3, 4, 5, 6, 7), 0644, 0, 0};
    ASSERT_TRUE(platform::standin::setDialogScript("time=2024-05-01T12:00:00,cancel"));
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0), 0);
    platform::FileTime before = fileTimeOf(2021, 3, 4, 5, 6, 7);
    EXPECT_EQ(propertiesState.time.low, before.low);
    EXPECT_EQ(propertiesState.time.high, before.high);

    ASSERT_TRUE(platform::standin::setDialogScript("time=2024-05-01T12:00:00,ok"));
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0), 1);
    platform::FileTime picked = fileTimeOf(2024, 5, 1, 12, 0, 0);
    EXPECT_EQ(propertiesState.time.low, picked.low);
    EXPECT_EQ(propertiesState.time.high, picked.high);
}

// GetDlgItemInt as Win32 has it, checked from inside a dialog procedure.
struct ItemIntCase {
    const char* text;
    bool isSigned;
    bool translated;
    std::uint32_t value;
};
const ItemIntCase itemIntCases[] = {
    {"644", false, true, 644},          {" 12 ", false, true, 12},         {"\t7", false, true, 7},
    {"", false, false, 0},              {"  ", false, false, 0},           {"12a", false, false, 0},
    {"0x10", false, false, 0},          {"-5", false, false, 0},           {"-5", true, true, 0xFFFFFFFBu},
    {"4294967295", false, true, 0xFFFFFFFFu}, {"4294967296", false, false, 0}, {"2147483648", true, false, 0},
    {"-2147483648", true, true, 0x80000000u}, {"1 2", false, false, 0},
};
std::vector<std::string> itemIntFailures;

std::intptr_t HOST_CALL itemIntProc(platform::WindowHandle dialog, std::uint32_t message, std::uintptr_t,
                                    std::intptr_t) {
    if (message != platform::wmInitDialog)
        return 0;
    for (const ItemIntCase& c : itemIntCases) {
        platform::setDlgItemText(dialog, 1000, c.text);
        bool translated = !c.translated;
        std::uint32_t value = platform::getDlgItemInt(dialog, 1000, &translated, c.isSigned);
        if (translated != c.translated || value != c.value)
            itemIntFailures.push_back(std::string("\"") + c.text + "\" gives " + std::to_string(value));
    }
    platform::setDlgItemInt(dialog, 1010, 0xFFFFFFFFu, true);
    bool translated = false;
    if (platform::getDlgItemInt(dialog, 1010, &translated, true) != 0xFFFFFFFFu || !translated)
        itemIntFailures.push_back("signed -1 does not round-trip");
    platform::endDialog(dialog, 7);
    return 1;
}

TEST(DialogStandInTest, GetDlgItemIntFollowsWin32) {
    itemIntFailures.clear();
    ASSERT_TRUE(platform::standin::setDialogScript(""));
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, itemIntProc, 0), 7);
    EXPECT_TRUE(itemIntFailures.empty()) << itemIntFailures.front();
}

TEST(DialogStandInTest, NeedsThePickerClassAndAWindow) {
    platform::standin::forgetWindowClasses();
    ASSERT_TRUE(platform::standin::setDialogScript("ok"));
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0), -1);
    EXPECT_EQ(platform::getLastError(), 1407u);
    ASSERT_TRUE(platform::registerDateControls());
    platform::standin::setDialogsUncreatable(true);
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0), -1);
    platform::standin::setDialogsUncreatable(false);
    EXPECT_EQ(platform::dialogBoxParam(nullptr, propertiesDialogId, nullptr, propertiesDialogProc, 0), 1);
}

TEST(DialogStandInTest, RejectsBadStepsAndUnknownDialogs) {
    for (const char* steps : {"bogus", "click=1000", "click=", "time=2024-02-30T00:00:00", "time=2024-05-01",
                              "time=2024-05-01T24:00:00", "ok,uid"})
        EXPECT_FALSE(platform::standin::setDialogScript(steps)) << steps;
    EXPECT_EQ(platform::dialogBoxParam(nullptr, 103, nullptr, propertiesDialogProc, 0), -1);
    // Calls on a handle that is no open dialog fail without touching memory.
    int notADialog = 0;
    EXPECT_FALSE(platform::endDialog(&notADialog, 1));
    EXPECT_FALSE(platform::checkDlgButton(&notADialog, 1001, platform::buttonChecked));
    bool translated = true;
    EXPECT_EQ(platform::getDlgItemInt(&notADialog, 1000, &translated, false), 0u);
    EXPECT_FALSE(translated);
}

} // namespace
