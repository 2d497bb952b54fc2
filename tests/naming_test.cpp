// naming_test.cpp - input kinds, output names and path splitting
#include <gtest/gtest.h>

#include "app/driver.h"
#include "platform/platform.h"

namespace vorl {
namespace {

// The result is the tool's drive and directory, the input's base and the other kind's extension in
// lower case. "C:Vorl.exe" with "D:a.b.swp" gives "C:" + "a.b" + ".vrl"; the input's own drive and
// folder play no part.
TEST(Naming, OutputGoesBesideTheToolWithTheNewExtension) {
  struct Case {
    const char* tool;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"/opt/tools/Vorl", "/data/tex/Wall.SWP", "/opt/tools/Wall.vrl"},
      {"Vorl", "tex/wall.vrl", "wall.swp"},
      {"C:\\Tools\\Vorl.exe", "D:\\Tex\\stone.swp", "C:\\Tools\\stone.vrl"},
      {"C:Vorl.exe", "D:a.b.swp", "C:a.b.vrl"},
      {"../bin/Vorl", "my.dir/x.y.swp", "../bin/x.y.vrl"},
      {"/opt/tools/Vorl", ".swp", "/opt/tools/.vrl"},
      {"C:/mixed\\seps/Vorl.exe", "e:\\in/WALL.VRL", "C:/mixed\\seps/WALL.swp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_name(c.tool, c.input, input_kind(c.input)), c.output)
        << c.tool << " " << c.input;
  }
}

// The limit applies to the finished output name: 252 characters of folder and "abc.vrl" make 259,
// and one letter more is refused with an empty string.
TEST(Naming, NameLongerThan259CharactersIsRefused) {
  const std::string dir = "/" + std::string(250, 'd') + "/";                           // 252
  EXPECT_EQ(output_name(dir + "Vorl", "abc.swp", InputKind::plain), dir + "abc.vrl");  // 259
  EXPECT_EQ(output_name(dir + "Vorl", "abcd.swp", InputKind::plain), "");              // 260
  EXPECT_EQ(output_name("Vorl", std::string(300, 'b') + ".vrl", InputKind::packed), "");

  // Characters as Windows counts them: one for each letter of two or three UTF-8 bytes, two for
  // one beyond U+FFFF.
  std::string greek;
  // 255 letters of two bytes each: a limit counted in bytes would refuse this name, though it has
  // just 259 characters with its extension.
  for (int k = 0; k < 255; ++k) greek += "\u03b1";
  EXPECT_EQ(output_name("Vorl", greek + ".swp", InputKind::plain), greek + ".vrl");  // 259
  EXPECT_EQ(output_name("Vorl", greek + "b.swp", InputKind::plain), "");             // 260
  // The last character counts as two, so 253 + 2 + 4 is 259. Counted as one, the name with "x" in
  // front would also come to 259 and wrongly pass.
  const std::string wide = std::string(253, 'c') + "\U0001F600";                     // 255
  EXPECT_EQ(output_name("Vorl", wide + ".swp", InputKind::plain), wide + ".vrl");    // 259
  EXPECT_EQ(output_name("Vorl", "x" + wide + ".swp", InputKind::plain), "");         // 260
}

TEST(Naming, KindComesFromTheLastFourCharacters) {
  struct Case {
    const char* name;
    InputKind kind;
  };
  // ".vrl" alone is long enough, while "wallswp" ends in "lswp", without the dot. The byte 0xD7 is
  // an ASCII W with its top bit set and must not pass for one.
  const Case cases[] = {
      {"wall.swp", InputKind::plain},
      {"WALL.SWP", InputKind::plain},
      {"x.VrL", InputKind::packed},
      {".vrl", InputKind::packed},
      {"abc", InputKind::unsupported},
      {"wall.swp.bak", InputKind::unsupported},
      {"wallswp", InputKind::unsupported},
      {"wall.sw", InputKind::unsupported},
      {"wall.s\xD7p", InputKind::unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(input_kind(c.name), c.kind) << c.name;
}

// The drive keeps its colon and the directory its last separator, so the parts join again without
// adding any. The base loses its last dot and what follows; a dot inside a folder's name, as in
// "/a.b/c", does not count.
TEST(Naming, SplitPathGivesDriveDirectoryAndBase) {
  struct Case {
    const char* path;
    const char* drive;
    const char* directory;
    const char* base;
  };
  const Case cases[] = {
      {"C:\\Tools\\Vorl.exe", "C:", "\\Tools\\", "Vorl"},
      {"/a.b/c", "", "/a.b/", "c"},
      {"a.b.c", "", "", "a.b"},
      {"dir/", "", "dir/", ""},
      {"C:", "C:", "", ""},
      {"x:y/z.", "x:", "y/", "z"},
      {"", "", "", ""},
      // UTF-8: the bytes of other characters are never separators or dots.
      {"Z:\\\u65e5\u672c\\\u03b1\u03b2\u03b3.swp", "Z:", "\\\u65e5\u672c\\", "\u03b1\u03b2\u03b3"},
      {"caf\u00e9 noir/\u0430.\u0431", "", "caf\u00e9 noir/", "\u0430"},
  };
  for (const Case& c : cases) {
    const PathParts parts = split_path(c.path);
    EXPECT_EQ(parts.drive, c.drive) << c.path;
    EXPECT_EQ(parts.directory, c.directory) << c.path;
    EXPECT_EQ(parts.base, c.base) << c.path;
  }
}

TEST(Naming, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(equal_ignoring_case(".SwP", ".swp"));
  EXPECT_FALSE(equal_ignoring_case(".swp", ".swq"));
  // Both this pair and the brackets below differ by 0x20, just as the two cases of a letter do, so
  // folding that bit without checking for a letter would make them equal.
  EXPECT_FALSE(equal_ignoring_case("\xC4", "\xE4"));  // not letters in ASCII
  EXPECT_FALSE(equal_ignoring_case("[", "{"));
  EXPECT_FALSE(equal_ignoring_case(".swp", ".swpx"));
}

}  // namespace
}  // namespace vorl
