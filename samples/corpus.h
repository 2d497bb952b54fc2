// corpus.h - the real game textures beside the checkout, for the tests and the benchmark
#pragma once

#include <string>
#include <vector>

namespace vorl::samples {

/// Where the corpus is looked for: ../shared/corpus beside the checkout.
const char* corpus_directory();

/// The corpus's plain textures (.swp), sorted by name; empty when it is not there.
std::vector<std::string> corpus_files();

/// Every corpus texture, one after another, as one stream; empty without the corpus.
std::vector<unsigned char> corpus_stream();

/// The bytes of a file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string& path);

}  // namespace vorl::samples
