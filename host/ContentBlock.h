// Host-side content blocks: built from raw HTTP message text through the
// host's allocator (as a proxy hands them to the module), read back as text,
// and released with every payload record and temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "HostServices.h"

namespace KxHost {

// The whole file at `path` into `text`; false when it cannot be read.
bool ReadFileText(const std::string& path, std::string& text);

// Splits raw message text after the empty line that ends the headers: `head`
// keeps that line, `body` is the rest. The first line is the start line,
// never the end of the headers. Without an empty line it is all head.
void SplitHeadAndBody(const std::string& message, std::string& head, std::string& body);

// Splits `message` ("start line CRLF headers CRLF CRLF body"; bare LF is
// accepted) into payload records: start line (type 1 for direction 1,
// type 2 for direction 2), one record per header line with its CR LF, and a
// memory body record when a body is present. `url` fills the URL field.
// Null when an allocation fails (nothing is left allocated then).
// With `body_file`, `message` is the head alone and the body is a file
// record naming that file, which the block then owns: it is removed when
// the block is freed, or at once when the block cannot be built.
KxsmContentBlock* BuildContentBlock(HostServices& host, uint32_t direction,
                                    const std::string& message, const std::string& url,
                                    uint32_t flags, const std::string& body_file = {});

// The message as the block's payload chain gives it (file bodies are read).
std::string ContentBlockText(const KxsmContentBlock* block);

// Frees the records, their data, file bodies (the file is removed) and the block.
void FreeContentBlock(HostServices& host, KxsmContentBlock* block);

// A descriptor over `block` with content type 3, memory resource, size 2440.
KxsmDescriptor MakeDescriptor(KxsmContentBlock* block, void* result_copy = nullptr);

}  // namespace KxHost
