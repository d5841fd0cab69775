// `vellum batch`: choose the files, then stamp them in worker processes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "pool.h"
#include "probe.h"
#include "report.h"
#include "select.h"
#include "signals.h"
#include "vellum.h"

namespace tool {

namespace {

std::string where_inputs(const Invocation &inv) {
  if (!inv.files_from.empty())
    return inv.files_from == "-" ? "the list on standard input" : "the list " + inv.files_from;
  if (inv.classic) return inv.inputs[0];
  return "the INPUTs";
}

void list_skipped(const Selection &sel) {
  for (const Selection::Skip &s : sel.skipped)
    fprintf(stderr, "vellum: skipped %s (%s)\n", shown(s.path).c_str(), shown(s.why).c_str());
}

int dry_run(const Invocation &inv, const Selection &sel) {
  if (inv.verbose) list_skipped(sel);
  size_t kept = 0;
  for (const Item &item : sel.files) {
    struct stat st;
    if (inv.no_clobber && lstat(item.out.c_str(), &st) == 0) {
      ++kept;
      if (inv.verbose)
        fprintf(stderr, "vellum: skipped %s (its output %s exists; --no-clobber keeps it)\n",
                shown(item.in).c_str(), shown(item.out).c_str());
      continue;
    }
    printf("%s -> %s\n", shown(item.in).c_str(), shown(item.out).c_str());
  }
  for (const Selection::Refusal &r : sel.refused)
    fprintf(stderr, "vellum: %s: %s\n", shown(r.path).c_str(), shown(r.message).c_str());
  fflush(stdout);
  fprintf(stderr, "vellum: dry run: %zu to write, %zu failed", sel.files.size() - kept,
          sel.refused.size());
  if (sel.skipped.size() + kept) fprintf(stderr, ", %zu skipped", sel.skipped.size() + kept);
  if (sel.other_shards) fprintf(stderr, " (%zu in other shards)", sel.other_shards);
  fputc('\n', stderr);
  return sel.refused.empty() ? 0 : 1;
}

}  // namespace

int run_batch(const Invocation &inv) {
  BatchJob job;
  job.no_clobber = inv.no_clobber;
  job.stamp.settings = inv.settings.get();
  // A logo that cannot be read or decoded ends the batch before it starts.
  if (!inv.logo.empty()) {
    int w = 0, h = 0;
    if (!probe_size(inv.logo, &w, &h)) {
      // The library's messages for a file that cannot be read or decoded.
      std::string message = with_reason("cannot read file: " + inv.logo);
      if (message == "cannot read file: " + inv.logo)
        message = "cannot decode image " + inv.logo + " (not an image that vellum reads)";
      fprintf(stderr, "vellum: %s\n", shown(message).c_str());
      return 1;
    }
  }

  Selection sel;
  std::string error;
  if (!select_files(inv, &sel, &error)) {
    fprintf(stderr, "vellum: %s\n", shown(error).c_str());
    return 1;
  }
  if (sel.qualifying == 0 && sel.refused.empty()) {
    if (inv.verbose) list_skipped(sel);
    fprintf(stderr, "vellum: no supported images found in %s\n", shown(where_inputs(inv)).c_str());
    return 1;
  }
  if (inv.dry_run) return dry_run(inv, sel);

  // As vellum_batch: only once the inputs are listed, create only the last
  // component, and ignore the outcome (a folder that cannot be made shows
  // up as failed writes).
  mkdir(inv.output_dir.c_str(), 0755);
  for (const std::string &folder : sel.folders) mkdir(folder.c_str(), 0755);
  // Parse the font once here so that every worker inherits it.
  if (inv.logo.empty() && !vellum_init()) {
    fprintf(stderr, "vellum: %s\n", shown(vellum_last_error()).c_str());
    return 1;
  }
  job.items = std::move(sel.files);

  Reporter rep(job.items.size(), inv.verbose);
  for (const Selection::Skip &s : sel.skipped) rep.skipped(s.path, s.why, false);
  for (const Selection::Refusal &r : sel.refused) rep.failed(r.path, r.message, false);
  int jobs = inv.jobs > 0 ? inv.jobs : online_cores();
  if (static_cast<size_t>(jobs) > job.items.size()) jobs = static_cast<int>(job.items.size());
  if (jobs > 1 && !run_parallel(job, &rep, jobs)) {
    fprintf(stderr, "vellum: working sequentially\n");
    jobs = 1;
  }
  if (jobs == 1) run_sequential(job, &rep);
  rep.summary(g_stop_signal != 0, sel.other_shards);
  if (g_stop_signal) die_by_stop_signal();
  return rep.success() ? 0 : 1;
}

}  // namespace tool
