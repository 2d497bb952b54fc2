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
  // The chains of this block's positions, from how the last one walked (window_index.h). Every
  // position a block added lies before the next block's start.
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
      complete_from_[chain] = start;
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
  ranked_ = false;
  if (start == 0) {  // the zero history: positions -18 to -1
    for (std::int32_t p = -longest_match; p < 0; ++p) add_position(p);
  }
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

void WindowIndex::add_position(std::int32_t position) {
  last_distance_ = 0;  // a literal between references breaks their row
  if (run_distance_ != 0) end_run();
  HashChains chains = chains_;
  if (!ranked_) {
    with_linked([&](auto set) {
      if (position == searched_) {
        chains.link<decltype(set)::value>(position, searched_slots_, searched_heads_);
      } else {
        chains.add<decltype(set)::value>(position);
      }
    });
    return;
  }
  // A ranked block searches no chain; the next block's chains start at its window, which holds
  // no position before `chained_from_`. A chain walk never reaches the positions left out: it
  // follows links to ever older positions, and the one before them is out of the window too.
  if (position >= chained_from_) {
    with_linked([&](auto set) { chains.add<decltype(set)::value>(position); });
  }
  live_.insert(rank_at(position), position);
  retire(position - window_size);
}

void WindowIndex::end_run() {
  assert(run_distance_ != 0);
  const std::int32_t from = std::max(run_from_, run_end_ - run_distance_);
  HashChains chains = chains_;
  with_linked([&](auto set) { chains.add_range<decltype(set)::value>(from, run_end_); });
  run_distance_ = 0;
  searched_ = INT32_MIN;  // the heads that search read may have changed
}

// The key of `match` occurs in the run wherever it stands among the stand-ins, and every
// `run_distance_` on from there: the latest of those is its latest occurrence. The stand-ins
// with the key are on the chain of its first 8 bytes (chain 0), or where the search could not
// walk that one, on the 3-byte chain; the first of them is where the match stands.
Match WindowIndex::latest_in_run(Match match, std::int32_t position) const {
  const std::int32_t stand_ins = run_from_ - run_distance_;
  if (match.position < stand_ins || run_end_ == run_from_) return match;
  const int chain = holds_window(0, position) ? 0 : chain_count - 1;
  const auto last_at_distance = [&](std::int32_t p) {
    return p + (run_end_ - 1 - p) / run_distance_ * run_distance_;
  };
  const HashChains chains = chains_;
  const unsigned char* key = key_at(match.position);
  std::int32_t latest = last_at_distance(match.position);
  const Stamp oldest = chains.stamp_of(stand_ins);
  for (Stamp p = chains.previous(chain, chains.stamp_of(match.position)); p >= oldest;
       p = chains.previous(chain, p)) {
    const std::int32_t at = chains.position_of(p);
    if (compare_keys(key_at(at), key) == 0) latest = std::max(latest, last_at_distance(at));
  }
  return {match.length, latest};
}

// A run starts once references in a row at one distance have covered that distance: it leaves
// positions off the chains only when it lasts longer, and most references are not followed by
// one at theirs. By then the positions of the distance before it, its stand-ins, are all on the
// chains: a reference leaves off only positions more than its distance before its end, a run
// that ended added its last distance, and what a ranked block left off lies more than half a
// window before the next block. Called while a run goes on, or where one may start; true when
// the reference joins it.
bool WindowIndex::join_run(std::int32_t first, std::int32_t end, std::int32_t distance) {
  assert(run_distance_ == 0 || run_end_ == first);
  // The reference copied each byte up to `end` from `distance` before; the keys that start
  // there reach 17 bytes further, which must repeat as well.
  const bool joins = (run_distance_ == 0 ? !ranked_ : run_distance_ == distance) &&
                     first_unlike(end - distance, distance) == end - distance + longest_match - 1;
  if (!joins) {
    if (run_distance_ != 0) end_run();
    return false;
  }
  if (run_distance_ == 0) {
    run_distance_ = distance;
    run_from_ = first;
  }
  run_end_ = end;
  if (run_from_ - distance < end - window_size) {
    // A stand-in would leave the window before the next search: the run goes on from there,
    // its last positions the new stand-ins.
    end_run();
    run_distance_ = distance;
    run_from_ = run_end_ = end;
  }
  return true;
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
