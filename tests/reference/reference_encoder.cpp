// reference_encoder.cpp - ordered key map with lazy ageing, the neighbour walk, the greedy loop
#include "tests/reference/reference_encoder.h"

#include <algorithm>
#include <iterator>

#include "codec/format.h"

namespace vorl::reference {
namespace {

// Packs a byte vector token by token, with an ordered map as the match finder. For each token
// pack() first asks longest_match about the 18-byte lookahead; then advance() adds each covered
// position to the index and shifts in the next input byte, or a zero past the end. The order
// matters, since a position added before its question would match itself. Full groups go to the
// output, and the header is written again once the final length is known.
std::int32_t common_prefix(const MatchKey& a, const MatchKey& b) {
  std::size_t count = 0;
  while (count < a.size() && a[count] == b[count]) ++count;
  return static_cast<std::int32_t>(count);
}

}  // namespace

void MapWindowIndex::add_position(const MatchKey& key, std::int32_t position) {
  keys_.insert_or_assign(key, position);
  ages_.push_back(key);
  // The queue starts with the 18 positions below 0 and first gives one up at 4097, so ageing
  // runs 19 positions behind the window; longest_match recognises the stragglers itself.
  if (position > window_size) {
    const auto oldest = keys_.find(ages_.front());
    // A key added again has a newer position in the map than its old queue entry. At 4097 a key
    // queued at -18 and again at 1 stays, because 1 is not below 4097 - 4096.
    if (oldest != keys_.end() && oldest->second < position - window_size) keys_.erase(oldest);
    ages_.pop_front();
  }
}

Match MapWindowIndex::longest_match(const MatchKey& lookahead, std::int32_t position) {
  Match best;
  // Starts at the nearest key above the lookahead and walks down. As only a longer run replaces
  // the best, the key above keeps a tie.
  auto cursor = keys_.upper_bound(lookahead);
  for (;;) {
    if (cursor == keys_.end()) {
      if (keys_.empty()) break;
      cursor = std::prev(keys_.end());
    }
    if (cursor->second < position - window_size) {
      // The erase moves the cursor up to the next key, perhaps one already measured; measuring it
      // twice changes nothing, and the walk goes down again from there.
      cursor = keys_.erase(cursor);
      continue;
    }
    const std::int32_t count = common_prefix(cursor->first, lookahead);
    if (count > best.length) best = {count, cursor->second};
    if (cursor->first < lookahead || cursor == keys_.begin()) break;
    --cursor;
  }
  return best;
}

std::vector<unsigned char> pack(const std::vector<unsigned char>& plain) {
  const auto size = static_cast<std::int32_t>(plain.size());
  std::vector<unsigned char> out(header_size);
  write_header(size, out.data());
  std::size_t next = 0;  // the next input byte to enter the lookahead
  const auto read_byte = [&] {
    return next < plain.size() ? plain[next++] : static_cast<unsigned char>(0);
  };
  MapWindowIndex index;
  MatchKey lookahead{};
  std::vector<unsigned char> group(1, 0);
  int tokens = 0;
  unsigned flags = 0;
  std::int32_t i = -longest_match;
  const auto advance = [&] {
    index.add_position(lookahead, i);
    std::copy(lookahead.begin() + 1, lookahead.end(), lookahead.begin());
    lookahead.back() = read_byte();
    ++i;
  };
  const auto end_token = [&] {
    if (++tokens < tokens_per_group) return;
    group[0] = static_cast<unsigned char>(flags);
    out.insert(out.end(), group.begin(), group.end());
    group.resize(1);
    tokens = 0;
    flags = 0;
  };
  while (i < 0) advance();
  while (i < size) {
    const Match match = index.longest_match(lookahead, i);
    std::int32_t covered = 1;
    if (match.length < shortest_match) {
      flags |= 1u << tokens;
      group.push_back(lookahead[0]);
    } else {
      unsigned char bytes[2];
      encode_reference({window_position(match.position), match.length}, bytes);
      group.insert(group.end(), bytes, bytes + 2);
      covered = match.length;
    }
    end_token();
    while (covered-- > 0) advance();
  }
  // Fills the last group with zero literals and counts them in i: after five tokens three are
  // added, and the header states three bytes more.
  while (tokens > 0) {
    flags |= 1u << tokens;
    group.push_back(0);
    ++i;
    end_token();
  }
  write_header(i, out.data());
  return out;
}

}  // namespace vorl::reference
