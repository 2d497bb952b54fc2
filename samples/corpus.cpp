// corpus.cpp - finding and reading the corpus
#include "samples/corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vorl::samples {

// Finds the .swp files directly inside a directory fixed at build time and reads them, singly or
// joined into one stream in the order of the sorted list.
const char* corpus_directory() { return VORL_CORPUS_DIR; }

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  std::error_code error;
  // With the error_code, a directory that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(corpus_directory(), error)) {
    if (entry.path().extension() == ".swp") files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting keeps the joined stream's layout stable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<unsigned char> corpus_stream() {
  std::vector<unsigned char> all;
  for (const std::string& file : corpus_files()) {
    const std::vector<unsigned char> data = read_file(file);
    all.insert(all.end(), data.begin(), data.end());
  }
  return all;
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open is at its end at once.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

}  // namespace vorl::samples
