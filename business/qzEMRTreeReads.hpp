#pragma once
// What the record tree reads of a whole record, one statement each instead
// of one per episode or note: where each episode sorts, which encounters
// each episode has, and the assessment that labels each encounter.
//
// Items are found by their episode, whose keys the caller has read with
// the record: an item's episode and encounter belong to one patient (the
// schema sees to it), and the episode's index finds the items of a long
// record at once, where finding the patient's episodes inside the
// statement made the server read every episode of the practice. Any
// thread; database errors reach the caller.

#include "qzDateTime.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qzEMRTreeReads {

// The earliest time any item of each of the episodes (the patient's, as
// read with the record) was recorded or changed, for the episodes that have
// items: an episode's access range starts there or at its own
// modification, whichever is earlier (as cEpisode::get_access_range gives
// it for one episode). One index probe per episode, however long the
// record.
std::map<std::int64_t, qzDateTime::cDateTime> earliest_item_times(const std::vector<std::int64_t>& episodes);

// The encounters that have items in each of the episodes (the patient's,
// as read with the record): episode -> encounters, by key; episodes
// without items are left out.
std::map<std::int64_t, std::vector<std::int64_t>> encounters_by_episode(const std::vector<std::int64_t>& episodes);

// The text of the latest assessment ("a") of each encounter in each of the
// episodes: the newest by clinical time, of equal times the one stored
// last. Keyed by (encounter, episode).
std::map<std::pair<std::int64_t, std::int64_t>, std::string> latest_assessments(
    const std::vector<std::int64_t>& episodes);

}  // namespace qzEMRTreeReads
