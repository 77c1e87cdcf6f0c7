/*
 * Writes the counts of a finished parse as debug lines: the file's dimensions, a running track
 * total after each track table, then the final row totals.
 */
#include "rt/log.h"

#include "pdb/database.h"

namespace pdb {

void log_parse(const Database& db) {
  auto& log = rt::module_log("pdb");
  VB_DEBUG(log, "[PDB] pageSize={} numTables={} dataLen={}", db.counts.page_size, db.counts.num_tables,
           db.counts.data_len);
  for (std::size_t n : db.counts.tracks_after_table) VB_DEBUG(log, "[PDB] parsed {} tracks", n);
  VB_DEBUG(log, "[PDB] parsed {} tracks, {} playlist nodes, {} playlist entries", db.tracks.size(),
           db.playlist_nodes.size(), db.playlist_entries.size());
}

}  // namespace pdb
