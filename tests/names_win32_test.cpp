// names_win32_test.cpp - a name as the rename by handle takes it: measured in bytes of UTF-16,
// whatever its characters take in UTF-8 (wine takes the name up to its zero, so only the
// structure itself shows a wrong measure)
#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>
#include <string>

#include "platform/text_win32.h"

namespace vorl {
namespace {

TEST(RenameInformation, MeasuresTheNameInBytesOfUtf16) {
  for (const char* utf8 : {"C:\\t\\a.vrl", "Z:\\tmp\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.vrl",
                           "Z:\\\xCE\xB1\xCE\xB2\xCE\xB3\\caf\xC3\xA9 noir.swp"}) {
    std::wstring name = wide(utf8);
    for (int k = 0; k < 5; ++k) name += name;  // long, as the deepest folders give
    const std::vector<unsigned char> buffer = rename_information(name, true);
    const auto* rename = reinterpret_cast<const FILE_RENAME_INFO*>(buffer.data());
    EXPECT_EQ(rename->FileNameLength, name.size() * sizeof(wchar_t)) << utf8;
    EXPECT_EQ(rename->ReplaceIfExists, TRUE);
    ASSERT_GE(buffer.size(),
              offsetof(FILE_RENAME_INFO, FileName) + rename->FileNameLength + sizeof(wchar_t));
    EXPECT_EQ(std::wstring(rename->FileName, name.size()), name) << utf8;
    EXPECT_EQ(rename->FileName[name.size()], L'\0') << utf8;
  }
  EXPECT_EQ(reinterpret_cast<const FILE_RENAME_INFO*>(rename_information(L"C:\\a", false).data())
                ->ReplaceIfExists,
            FALSE);
}

}  // namespace
}  // namespace vorl
