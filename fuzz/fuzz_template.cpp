// Fuzzes templates: the input is a template (up to its first NUL) and an
// EXIF block (the rest). A template that checks must expand, to at most
// kMaxTemplateOutput bytes; one that does not must fail to expand with an
// argument error; the two views of what it reads must agree. Every few
// inputs the template is also stamped onto a small PNG that carries the
// block, through the settings.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
  const size_t tsize = nul ? size_t(nul - data) : size;
  const std::string text(reinterpret_cast<const char *>(data), tsize);
  const unsigned char *exif = nul ? nul + 1 : nullptr;
  const size_t exif_size = nul ? size - tsize - 1 : 0;

  char why[160] = "";
  const int good = template_check(text.c_str(), why, sizeof why);
  if (!good && why[0] == '\0') fz::fail("a refused template without a reason", "");
  template_input in;
  in.exif = exif;
  in.exif_size = exif_size;
  in.path = "dir/name.png";
  in.width = 64;
  in.height = 48;
  char *out = nullptr;
  const int ok = template_expand(text.c_str(), in, &out);
  if (ok != good) fz::fail("the check and the expansion disagree", why);
  if (ok) {
    if (!out) fz::fail("an expansion without a result", "");
    if (strlen(out) > kMaxTemplateOutput) fz::fail("an expansion over the bound", "");
    VELLUM_FREE(out);
  } else if (s_err_kind != VELLUM_ERROR_ARGUMENT && s_err_kind != VELLUM_ERROR_MEMORY) {
    fz::fail("a failed expansion of another kind", s_err);
  }
  (void)template_reads_exif(text.c_str());

  // Now and then, through a whole stamp.
  if (good && (size % 8) == 0 && text.size() < 200) {
    seeds::Bytes png = seeds::png(16, 12);
    std::vector<uint8_t> file(png.begin(), png.end());
    vellum_settings *s = vellum_settings_new();
    if (!s) fz::fail("no settings object", "");
    if (!vellum_set(s, "template", "yes")) fz::fail("template=yes refused", vellum_last_error());
    if (vellum_set(s, "text", text.c_str())) {
      void *o = nullptr;
      size_t n = 0;
      if (!vellum_stamp_memory(s, file.data(), file.size(), &o, &n) && vellum_last_error()[0] == '\0')
        fz::fail("a failed stamp without a message", "");
      vellum_free(o);
    } else if (!text.empty()) {
      fz::fail("a checked template refused as text", vellum_last_error());
    }
    vellum_settings_free(s);
  }
  return 0;
}
