// hash_chains.cpp - the chains' tables, kept for the next call on the thread, and each call's
// base
#include "codec/hash_chains.h"

#include <algorithm>

namespace vorl {
namespace {

std::unique_ptr<ChainTables>& spare_tables() {
  thread_local std::unique_ptr<ChainTables> spare;
  return spare;
}

}  // namespace

std::unique_ptr<ChainTables> ChainTables::take() {
  std::unique_ptr<ChainTables> tables = std::move(spare_tables());
  if (tables == nullptr) tables.reset(new ChainTables);
  return tables;
}

void ChainTables::give_back(std::unique_ptr<ChainTables> tables) {
  if (spare_tables() == nullptr) spare_tables() = std::move(tables);
}

HashChains::HashChains(ChainTables& tables, std::int32_t size) {
  // A call adds positions from -18 (the zero history) to below its size plus a key (a last
  // reference may run past the end), so its stamps lie below its base plus that. A search looks
  // back to its stamp less a window, never below the base less a window: the next call's base
  // lies a window beyond this call's last stamp. Where a call's stamps would not fit, the tables
  // are filled afresh.
  if (tables.next_base + size + longest_match > INT32_MAX) {
    std::fill(tables.heads.begin(), tables.heads.end(), no_stamp);
    std::fill(tables.links.begin(), tables.links.end(), no_stamp);
    tables.next_base = 0;
    tables.stamps_end = no_stamp;
  }
  base_ = static_cast<std::int32_t>(tables.next_base);
  // Whatever an earlier call left in a slot is older than every window of this one.
  assert(tables.stamps_end <= std::int64_t{base_} - window_size);
  tables.stamps_end = std::int64_t{base_} + size + longest_match;
  tables.next_base = tables.stamps_end + window_size;
  tables.heads.resize(std::size_t{chain_count} << hash_bits, no_stamp);
  tables.links.resize(std::size_t{chain_count} * link_ring, no_stamp);
  heads_ = tables.heads.data();
  links_ = tables.links.data();
}

}  // namespace vorl
