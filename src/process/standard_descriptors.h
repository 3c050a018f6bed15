#pragma once

#include "core/errors.h"

namespace quillmar {

// Opens /dev/null on each of standard input, output and error that is not
// open. A program started with one of them closed (`2>&-` from a shell, cron,
// an rc script) would otherwise hand that number to the next file it opens,
// and every log or reading line would be written into that file. Call it
// first, before any file, socket or thread exists.
Status openMissingStandardDescriptors();

}  // namespace quillmar
