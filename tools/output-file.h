/* Writing a program's output file (ranvik-describe-1.0 -o, the reports of
 * ranvik-suite-1.0) without surprising whoever named it.
 *
 * - No file, or a regular file: the text goes to a temporary file beside it
 *   that is then renamed over it, so that a reader never sees half of it.
 * - A FIFO or a character device (/dev/null, /dev/stdout, a pipe given as
 *   /dev/fd/N): written in place, as a shell redirection would; a FIFO
 *   nobody reads is waited for a few seconds, then given up.
 * - A symbolic link is followed, and what it points to is treated as
 *   above: the link stays a link. A link to nothing is refused.
 * - Anything else (a folder, a socket, a block device) is refused.
 *
 * Nothing is ever replaced by something of another kind. */
#pragma once

#include <cstddef>
#include <string>

namespace ranvik_tools {

/* Whether @path can take an output under the rules above; when not,
 * @error says why ("is a folder"...). */
bool output_path_usable (const std::string &path, std::string &error);

/* Writes @length bytes of @data to @path under the rules above. */
bool write_output (const std::string &path, const char *data, size_t length,
    std::string &error);

} // namespace ranvik_tools
