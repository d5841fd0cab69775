// Settings: the opaque object behind vellum_settings, and the parsing of
// each setting's name and string value into the job it describes.
#ifndef VELLUM_SETTINGS_H
#define VELLUM_SETTINGS_H

#include <cstddef>

#include "job.h"

// The settings object: a job with the values set so far, and the strings
// and bytes it points to, owned here. The input and output are filled per
// call, on a copy of the job.
struct vellum_settings {
  vellum::job j;
  char *text = nullptr;
  char *logo_path = nullptr;
  unsigned char *logo_data = nullptr;
  size_t logo_size = 0;
  // Fonts: the font's path or family name, or its bytes.
  char *font = nullptr;
  unsigned char *font_data = nullptr;
  size_t font_data_size = 0;

  vellum_settings() = default;
  ~vellum_settings();
  vellum_settings(const vellum_settings &) = delete;
  vellum_settings &operator=(const vellum_settings &) = delete;
};

namespace vellum {

// A new object with every setting at its default, or a copy; NULL when out
// of memory.
vellum_settings *settings_new();
vellum_settings *settings_copy(const vellum_settings &s);
void settings_free(vellum_settings *s);

// Sets `name` from `value` (NULL: back to the default). Returns 1, or 0 with
// a message naming the setting and what it accepts; s is then unchanged.
int settings_set(vellum_settings *s, const char *name, const char *value);

// Gives a file's bytes to a setting that takes a file.
int settings_set_data(vellum_settings *s, const char *name, const void *data, size_t size);

// The job a stamp call runs: the settings' job with its text or logo bound.
// Returns 0 with the message set when neither text nor a logo is set.
int settings_job(const vellum_settings &s, job *out);

}  // namespace vellum

#endif
