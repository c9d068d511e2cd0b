// Which names the kit takes for a volume device (its requests may reach the
// driver) and for a volume root (GetDiskFreeSpaceA may be overridden).
#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace {

const char kGuid[] = "{5ea1c0de-0000-4000-8000-00000000a11e}";

struct NameCase {
    std::string name;
    bool matches;
    char letter;
    std::string guid;
};

void ExpectParses(bool (*parse)(const char *, kvtk::VolumeName *), const std::vector<NameCase> &cases) {
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        kvtk::VolumeName volume;
        volume.letter = '#';
        volume.guid = "untouched";
        ASSERT_EQ(parse(c.name.c_str(), &volume), c.matches);
        if (c.matches) {
            EXPECT_EQ(volume.letter, c.letter);
            EXPECT_EQ(volume.guid, c.guid);
        } else {
            EXPECT_EQ(volume.letter, '#');
            EXPECT_EQ(volume.guid, "untouched");
        }
    }
}

TEST(VolumeName, DeviceNamesAreTheVolumeItselfWithNoFilePart) {
    const std::string guid = kGuid;
    ExpectParses(&kvtk::ParseVolumeDevice, {
        {"\\\\.\\Q:", true, 'Q', ""},
        {"\\\\?\\Q:", true, 'Q', ""},
        {"\\\\.\\q:", true, 'Q', ""},
        {"\\\\?\\Volume" + guid, true, 0, guid},
        {"\\\\.\\Volume" + guid, true, 0, guid},
        {"\\\\?\\volume" + guid, true, 0, guid},
        {"\\\\.\\Q:\\", false, 0, ""},             // the root directory
        {"\\\\.\\Q:\\QZMONBMP.SYS", false, 0, ""}, // a file in it
        {"\\\\?\\Volume" + guid + "\\", false, 0, ""},
        {"\\\\?\\Volume" + guid + "\\QZMONBMP.SYS", false, 0, ""},
        {"\\\\?\\Volume{}", false, 0, ""},
        {"\\\\?\\Volume{5ea1c0de", false, 0, ""},
        {"Q:", false, 0, ""},
        {"Q:\\", false, 0, ""},
        {"\\\\.\\QQ:", false, 0, ""},
        {"\\\\.\\1:", false, 0, ""},
        {"\\\\.\\PhysicalDrive0", false, 0, ""},
        {"\\\\.\\COM1", false, 0, ""},
        {"\\\\server\\share", false, 0, ""},
        {"", false, 0, ""},
    });
    EXPECT_FALSE(kvtk::ParseVolumeDevice(nullptr, nullptr));
    EXPECT_TRUE(kvtk::ParseVolumeDevice("\\\\.\\Q:", nullptr));
}

TEST(VolumeName, RootsEndInTheBackslashAfterTheVolume) {
    const std::string guid = kGuid;
    ExpectParses(&kvtk::ParseVolumeRoot, {
        {"Q:\\", true, 'Q', ""},
        {"q:\\", true, 'Q', ""},
        {"\\\\.\\Q:\\", true, 'Q', ""},
        {"\\\\?\\Q:\\", true, 'Q', ""},
        {"\\\\?\\Volume" + guid + "\\", true, 0, guid},
        {"\\\\.\\Volume" + guid + "\\", true, 0, guid},
        {"Q:", false, 0, ""},
        {"\\\\.\\Q:", false, 0, ""},
        {"Q:\\dir\\", false, 0, ""},
        {"\\\\.\\Q:\\\\", false, 0, ""},
        {"\\\\?\\Volume" + guid, false, 0, ""},
        {"Volume" + guid + "\\", false, 0, ""}, // relative
        {"", false, 0, ""},
    });
    EXPECT_FALSE(kvtk::ParseVolumeRoot(nullptr, nullptr));
}

TEST(VolumeName, GuidOfADriveIsItsVolumeName) {
    // Wine names every drive's volume; the name opens the same device.
    const std::string guid = kvtk::VolumeGuidOf('c');
    ASSERT_FALSE(guid.empty());
    EXPECT_EQ(guid, kvtk::VolumeGuidOf('C'));
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    EXPECT_NE(guid, kvtk::VolumeGuidOf('Z'));
    EXPECT_EQ(kvtk::VolumeGuidOf('K'), ""); // no such drive in the prefix
    EXPECT_EQ(kvtk::VolumeGuidOf('1'), "");
    char name[MAX_PATH] = {};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", name, sizeof name));
    EXPECT_EQ(std::string(name), "\\\\?\\Volume" + guid + "\\");
}

} // namespace
