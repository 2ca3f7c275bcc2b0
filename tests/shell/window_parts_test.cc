// The window plug-in's parts that need no display: file filters, the
// message-box icon choice and the shape taken from a bitmap.
#include <fnmatch.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shell/plugins/window_dialogs.h"
#include "shell/plugins/window_shape.h"

namespace sarvo::shell {
namespace {

TEST(WindowPartsTest, FilterPairsAndCaseFoldedPatterns) {
  // The length is passed because a constructor given just the pointer would stop at the NUL after
  // "Disk images". The 37 units are 11+1 and 11+1 for the first pair, 9+1 and 1+1 for the second,
  // and the closing NUL.
  const std::u16string filter(u"Disk images\0*.SVF;*.img\0All files\0*\0\0", 37);
  const auto f = ParseFilter(filter);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "Disk images");
  EXPECT_EQ(f[0].patterns, (std::vector<std::string>{"*.SVF", "*.img"}));
  EXPECT_EQ(f[1].name, "All files");
  EXPECT_EQ(f[1].patterns, std::vector<std::string>{"*"});
  // Without the final NUL, and with a description lacking its pattern.
  EXPECT_EQ(ParseFilter(std::u16string(u"Text\0*.txt", 10)).size(), 1u);
  EXPECT_TRUE(ParseFilter(u"only a description").empty());
  EXPECT_TRUE(ParseFilter(u"").empty());

  // Letters become a two-letter set with the lower case first, whatever the case of the input,
  // while a set already in brackets is copied as it stands. misses is null for "*", since there is
  // no name it would refuse.
  struct Case {
    const char* in;
    const char* out;
    const char* matches;
    const char* misses;
  } cases[] = {
      {"*.svf", "*.[sS][vV][fF]", "DISK.SVF", "disk.svx"},
      {"*.TXT", "*.[tT][xX][tT]", "beta.txt", "beta.tx"},
      {"*", "*", "anything", nullptr},
      {"a[0-9].b", "[aA][0-9].[bB]", "A7.B", "Ax.b"},
  };
  for (const auto& c : cases) {
    const std::string folded = CaseFoldPattern(c.in);
    EXPECT_EQ(folded, c.out);
    // The file chooser's globs are fnmatch patterns.
    EXPECT_EQ(fnmatch(folded.c_str(), c.matches, 0), 0) << folded << " " << c.matches;
    if (c.misses) {
      EXPECT_NE(fnmatch(folded.c_str(), c.misses, 0), 0) << folded << " " << c.misses;
    }
  }
}

TEST(WindowPartsTest, FileChoicesThatAreRefused) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/sarvo-choice-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string there = dir + "/there.txt";
  FILE* f = fopen(there.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string fresh = dir + "/new.txt";
  const std::string no_folder = dir + "/nope/new.txt";
  struct Case {
    std::vector<std::string> paths;
    bool must_exist;
    const char* refusal;  // a line of the message, or null: taken
  } cases[] = {
      {{there}, true, nullptr},
      {{there}, false, nullptr},
      {{fresh}, false, nullptr},                  // a new name without the rule
      {{fresh}, true, "File not found."},
      {{there, fresh}, true, "File not found."},  // every file of a multiple choice
      {{no_folder}, false, "Path does not exist."},
      {{there + "/x"}, false, "Path does not exist."},  // a file is no folder
      {{dir}, false, "This is a folder."},
  };
  for (const Case& c : cases) {
    const std::string refused = RefusedChoice(c.paths, c.must_exist);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refused, "") << c.paths.back();
    } else {
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
      // This works for the multiple choice too because each refused row has its offending path
      // last.
      EXPECT_NE(refused.find(c.paths.back()), std::string::npos) << "names the path: " << refused;
    }
  }
  // rmdir takes away only an empty folder, so the file has to go first.
  unlink(there.c_str());
  rmdir(dir.c_str());
}

// A known icon name wins over the box type, in any letter case. An empty or unknown one falls back
// to the type: yesNo gives the question mark, the other types tried here give information.
TEST(WindowPartsTest, MessageBoxIcons) {
  struct Case {
    const char* type;
    const char* icon;
    const char* shown;
  } cases[] = {
      {"yesNo", "", "dialog-question"},       {"YESNO", "bogus", "dialog-question"},
      {"ok", "", "dialog-information"},       {"", "", "dialog-information"},
      {"okCancel", "ERROR", "dialog-error"},  {"yesNo", "error", "dialog-error"},
      {"ok", "Warning", "dialog-warning"},    {"ok", "question", "dialog-question"},
      {"yesNo", "information", "dialog-information"},
  };
  for (const auto& c : cases) EXPECT_STREQ(MessageBoxIcon(c.type, c.icon), c.shown) << c.type;
}

TEST(WindowPartsTest, ShapeIsTheRunsOfNonWhitePixels) {
  char tmpl[] = "/tmp/sarvo-shape-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = std::string(tmpl) + ".png";
  // mkstemp has already created the file under its unique name, so renaming it leaves one file to
  // unlink and no stray one without the suffix.
  rename(tmpl, path.c_str());
  // 8x4: row 0 white; row 1 two runs; row 2 off-white pixel; row 3 all dark.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 4);
  gdk_pixbuf_fill(p, 0xFFFFFFFF);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  auto set = [&](int x, int y, guchar r, guchar g, guchar b) {
    // Rows may be padded beyond 8 * 3 = 24 bytes, so the row offset comes from the stride and not
    // from the width.
    guchar* q = px + y * stride + x * 3;
    q[0] = r;
    q[1] = g;
    q[2] = b;
  };
  for (int x : {1, 2, 5}) set(x, 1, 0, 0, 0);
  set(4, 2, 0xFF, 0xFF, 0xFE);
  for (int x = 0; x < 8; ++x) set(x, 3, 10, 200, 30);
  // The first null declines a GError, the second ends the empty list of save options.
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  int w = 0, h = 0;
  cairo_region_t* region = RegionFromImage(path, &w, &h);
  // Removed before the first assertion on the region, so a failure there leaves no file behind.
  unlink(path.c_str());
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 4);
  // One character for each pixel, '#' where the region must contain the point. The lone '#' in row
  // 2 is 0xFFFFFE: one step away from white in one channel is enough to count.
  const char* rows[] = {"........", ".##..#..", "....#...", "########"};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(cairo_region_contains_point(region, x, y) != 0, rows[y][x] == '#')
          << x << "," << y;
    }
  }
  cairo_region_destroy(region);
  // A missing file and one that holds no image both give null, not an empty region.
  EXPECT_EQ(RegionFromImage("/nonexistent/shape.bmp", &w, &h), nullptr);
  EXPECT_EQ(RegionFromImage("/etc/hostname", &w, &h), nullptr);
}

}  // namespace
}  // namespace sarvo::shell
