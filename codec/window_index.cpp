// window_index.cpp - the match finder: hash chains, with ranked keys where chains grow long
#include "codec/window_index.h"

#include <algorithm>
#include <cassert>

#include "codec/format.h"
#include "codec/match_key.h"

namespace vorl {

WindowIndex::WindowIndex(std::int32_t size)
    : size_(size), tables_(ChainTables::take()), chains_(*tables_, size) {}

WindowIndex::~WindowIndex() { ChainTables::give_back(std::move(tables_)); }

WindowIndex::Block WindowIndex::block_at(std::int32_t start, std::int32_t size) {
  assert(start >= 0 && start < size);
  Block block;
  block.first = std::max(start - window_size, -longest_match);
  block.searched_end = start + std::min(search_block, size - start);
  // The last token may run 17 positions past the searches, and its key 17 bytes further.
  block.end = block.searched_end + longest_match;
  block.bytes_end = std::int64_t{block.end} + longest_match - 1;
  return block;
}

std::int32_t WindowIndex::start_block(std::int32_t start, PlainWindow& plain) {
  const Block block = block_at(start, size_);
  plain.slide(block.first, block.bytes_end);
  text_ = plain.at(block.first);
  first_ = block.first;
  chains_.read_keys_from(text_, first_);
  end_ = block.end;
  // The chains of this block's positions, from how the last one walked (window_index.h). The
  // positions added ahead, at most a key's length past the last block's searches, went on its
  // chains.
  const ChainSet last = linked_;
  const std::int64_t positions = start - block_start_;
  if (start == 0 || ranked_) {
    linked_ = every_chain;
  } else if (chain_steps_ <= few_steps * block_searches_ ||
             chain_steps_ * positions_per_step <= positions) {
    linked_ = only_3_byte;
  } else if (five_answers_ * searches_per_five <= block_searches_) {
    linked_ = without_5_byte;
  } else {
    linked_ = every_chain;
  }
  for (int chain = 0; chain < chain_count - 1; ++chain) {
    if (!has_chain(linked_, chain)) {
      complete_from_[chain] = INT32_MAX;
    } else if (!has_chain(last, chain)) {
      // The positions already added ahead went on the last block's chains.
      complete_from_[chain] = std::max(start, added_end_);
    }
  }
  block_start_ = start;
  chained_from_ = block.searched_end - window_size;
  block_searches_ = 0;
  five_answers_ = 0;
  chain_steps_ = 0;
  // After a block that needed ranks, the next most often needs them too (sparse data walks
  // thousands of positions before its walks outrun a full credit): it gets a small one.
  chain_credit_ = ranked_ ? window_size / 4 : 4 * window_size;
  batch_ = ranked_ ? batch_after_ranks : full_batch;
  ranked_ = false;
  return block.searched_end;
}

void WindowIndex::rank_block(std::int32_t live_end) {
  ranks_.rank(text_, end_ - first_);
  live_.reset(ranks_.count());
  for (std::int32_t p = std::max(first_, live_end - window_size); p < live_end; ++p) {
    live_.insert(rank_at(p), p);
  }
  ranked_ = true;
}

void WindowIndex::add_ranked(std::int32_t position) {
  // A ranked block searches no chain; the next block's chains start at its window, which holds
  // no position before `chained_from_`. A chain walk never reaches the positions left out: it
  // follows links to ever older positions, and the one before them is out of the window too.
  // Those added ahead before the block ranked are on the chains already.
  if (position >= chained_from_ && position >= added_end_) {
    HashChains chains = chains_;
    with_linked([&](auto set) { chains.add_range<decltype(set)::value>(position, position + 1); });
    added_end_ = position + 1;
  }
  live_.insert(rank_at(position), position);
  retire(position - window_size);
}

Match WindowIndex::search_ranks(std::int32_t position) const {
  const std::int32_t rank = rank_at(position);
  if (live_.contains(rank)) return {longest_match, live_.latest(rank)};
  const unsigned char* key = key_at(position);
  Match best;
  const std::int32_t above = live_.next(rank + 1);
  if (above >= 0) {
    const std::int32_t at = live_.latest(above);
    best = {shared_bytes(key, key_at(at)), at};
  }
  const std::int32_t below = live_.previous(rank - 1);
  if (below >= 0) {
    const std::int32_t at = live_.latest(below);
    const std::int32_t count = shared_bytes(key, key_at(at));
    if (count > best.length) best = {count, at};
  }
  return best.length >= shortest_match ? best : Match{};
}

}  // namespace vorl
