/* Shared by the fuzz targets that read several files: one input holds them
 * all, separated by "\n====\n". */
#pragma once

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

/* Writes the pieces of @input to @dir/@names[i], at most @n of them (the
 * last takes the rest); names without a piece are removed. */
inline void
write_input_files (std::string_view input, const std::string &dir, const char *const *names,
    size_t n)
{
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size () < n - 1) {
    size_t sep = input.find ("\n====\n", start);
    if (sep == std::string_view::npos)
      break;
    parts.push_back (input.substr (start, sep - start));
    start = sep + 6;
  }
  parts.push_back (input.substr (start));
  for (size_t i = 0; i < n; i++) {
    std::string path = dir + "/" + names[i];
    if (i < parts.size ()) {
      /* Not g_file_set_contents: its fsync would dominate the run time. */
      FILE *f = fopen (path.c_str (), "wb");
      if (!f)
        abort ();
      fwrite (parts[i].data (), 1, parts[i].size (), f);
      fclose (f);
    } else {
      g_unlink (path.c_str ());
    }
  }
}
