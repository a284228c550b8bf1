// patch's engine: applies a unified diff to the files it names.
#pragma once

#include <cstdio>

// What the applet's options ask for.
struct PatchRequest {
    bool reverse = false;             // -R: old and new exchanged
    bool forward = false;             // -N: hunks already applied are left
    bool remove_empty = false;        // -E: a file emptied is removed
    bool dry_run = false;             // --dry-run: no file is changed
    int strip = -1;                   // -p N; -1 keeps only the last component
    const char *orig_file = nullptr;  // ORIGFILE: every hunk goes to it
};

// Reads the patch from in to its end and applies it below the current
// directory.  Returns 0, or 1 when a hunk failed or the patch held none;
// fatal errors (a file that cannot be opened or written, a malformed hunk
// header, a read error) end the applet through the die path with the file
// being patched left as it was.
int patch_run(FILE *in, const PatchRequest &request);
