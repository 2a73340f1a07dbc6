#pragma once
// The production line's commands of the quillmere program:
//   quillmere station JOB [--station NAME] [--device PATH]... [--spool-dir DIR] [--json] [-q]
//   quillmere line view JOB|--sqlite FILE|--postgresql CONN [--hours N] [--failures N] [--json] [--html FILE] [--watch S]
//   quillmere line firmware STORE SHA256 [--json]
//   quillmere line serial STORE [VALUE] [--json]
// `argv[0]` is "station" or "line".

namespace qm::line {

bool isLineCommand(const char* name);
int lineMain(int argc, char** argv, const char* version);

}  // namespace qm::line
