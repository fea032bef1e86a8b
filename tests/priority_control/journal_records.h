// The arbiter's journal as the tests compare it: one short text per record.
#pragma once

#include "common/cmn_journal.h"

#include <cstdio>
#include <string>
#include <vector>

namespace journal_records
{

// Reads the journal file back as raw fixed-size records and turns each into a short string, in
// file order.
inline constexpr const char* kJournal = "/mnt/data/journal/events";

// "kind:source/id rREASON byBY/BY_ID vVALUE[ text]".
inline std::string Brief(const cmn_journal_rec_s& r)
{
    // Output is cut at 95 characters; the precision bounds the read of text, which then needs no
    // terminator.
    char b[96];
    (void)std::snprintf(b, sizeof b, "%u:%u/%d r%u by%u/%d v%d%s%.*s", r.kind, r.source, r.id,
                        r.reason, r.by, r.by_id, r.value, r.text[0] ? " " : "",
                        static_cast<int>(sizeof r.text), r.text);
    return b;
}

inline std::vector<cmn_journal_rec_s> Read()
{
    std::vector<cmn_journal_rec_s> out;
    FILE* f = std::fopen(kJournal, "rb");
    // A missing journal gives the same empty result as one without records.
    if (!f)
        return out;
    cmn_journal_rec_s r;
    // A partial record at the end is dropped.
    while (std::fread(&r, sizeof r, 1, f) == 1)
        out.push_back(r);
    std::fclose(f);
    return out;
}

inline std::vector<std::string> Briefs()
{
    std::vector<std::string> out;
    for (const cmn_journal_rec_s& r : Read())
        out.push_back(Brief(r));
    return out;
}

} // namespace journal_records
