// Calls from many threads at once: each thread gets its own results, its own
// exact messages and the same pixels as a single-threaded run, while all of
// them stamp, fail and batch side by side (the first calls racing to prepare
// the font).
#include <vellum.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Must stay at 26 or below for chunk_type() to yield letters: it adds the thread number to 'A', so
// 16 threads use 'A' to 'P'.
constexpr int kThreads = 16;
// A multiple of kOps, so that each thread runs each case of the switch equally often, here 16 / 8
// = 2 times. The file count at the end of the test relies on this.
constexpr int kRounds = 16;
// Number of cases in run_thread's switch, 0 to 6 plus the default, which takes 7. A new case must
// raise this, and the expected file count with it.
constexpr int kOps = 8;

vt::Image picture(int w, int h) {
  vt::Image im(w, h);
  // The casts wrap modulo 256. A 64 x 48 picture stays below that (63 * 4 = 252, 47 * 5 = 235),
  // while the 900 x 150 one repeats its red ramp every 64 columns.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im.set(x, y, uint8_t(x * 4), uint8_t(y * 5), uint8_t(x ^ y), 255);
  return im;
}

// A PNG whose second chunk is a critical chunk the decoder does not know:
// its message names the chunk type, which differs per thread.
std::vector<uint8_t> png_with_unknown_chunk(const char type[4]) {
  // The signature, then a 13-byte IHDR for a 1 x 1 image with 8 bits per channel and colour type 6
  // (RGBA). The last four zeros are the length of the second chunk, whose type and CRC are
  // appended below.
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                            0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0,
                            0, 0, 0, 0,  // CRC (not checked)
                            0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(type[i]));
  for (int i = 0; i < 4; ++i) b.push_back(0);  // its CRC
  return b;
}

// Built completely before the threads start and passed to them as const, so it needs no lock.
// `dir` is declared first because the paths after it are initialised from it.
struct Fixture {
  vt::TempDir dir;
  std::string in_png = dir / "in.png", in_jpg = dir / "in.jpg", mark = dir / "mark.png";
  std::string garbage = dir / "garbage.png", batch_in = dir / "batch-in";
  std::string out = dir / "out";
  Fixture() {
    const vt::Image im = picture(64, 48);
    EXPECT_TRUE(vt::write_png(in_png, im));
    EXPECT_TRUE(vt::write_jpg(in_jpg, im, 90));
    vt::Image logo(20, 20, 0xF0C02080);
    for (int i = 0; i < 20; ++i) logo.set(i, i, 0, 0, 255, 255);
    EXPECT_TRUE(vt::write_png(mark, logo));
    EXPECT_TRUE(vt::write_text(garbage, "this is not an image file at all"));
    EXPECT_EQ(mkdir(batch_in.c_str(), 0755), 0);
    EXPECT_TRUE(vt::write_png(batch_in + "/a.png", im));
    EXPECT_TRUE(vt::write_jpg(batch_in + "/b.jpg", im, 90));
    // A wider JPEG: each thread's batch keeps its band buffer across sizes.
    EXPECT_TRUE(vt::write_jpg(batch_in + "/c.jpg", picture(900, 150), 90));
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
  }
  std::string chunk_file(int t) const { return dir / ("chunk-" + std::to_string(t) + ".png"); }
  // The capital Q makes the chunk critical under the PNG rules, so a decoder may not skip it. The
  // second letter tells the threads apart: thread 3 gets "QDZZ".
  static std::string chunk_type(int t) { return std::string("Q") + char('A' + t) + "ZZ"; }
};

// The successful operations; each writes `out` from the fixture's inputs.
int op_text_png(const Fixture &f, const std::string &out) {
  return vellum_text(f.in_png.c_str(), out.c_str(), "Thread", 14, VELLUM_POS_BOTTOM_RIGHT, 0.6f,
                     0.0f, 200, 30, 30);
}
int op_text_jpg(const Fixture &f, const std::string &out) {
  return vellum_text(f.in_jpg.c_str(), out.c_str(), "AB\nC", 12, VELLUM_POS_TILE, 0.4f, 30.0f, 10,
                     200, 10);
}
int op_image(const Fixture &f, const std::string &out) {
  return vellum_image(f.in_png.c_str(), out.c_str(), f.mark.c_str(), VELLUM_POS_TOP_LEFT, 0.8f,
                      0.5f);
}
// Returns the number of images written, so the fixture's three pictures give 3 and not 1.
int op_batch(const Fixture &f, const std::string &out) {
  return vellum_batch(f.batch_in.c_str(), out.c_str(), "Batch", 16, VELLUM_POS_CENTER, 0.5f);
}

struct Written {
  // 0 to 3 index the reference results in the test (text PNG, text JPEG, image, batch). 4 marks
  // the output path of a batch that failed.
  int op;
  std::string path;  // a file, or the batch's output folder
};

// Filled by one thread and read by the test after the join. Problems are collected as strings so
// that the main thread can report them under the right thread's trace.
struct ThreadResult {
  const char *error_buffer = nullptr;
  std::vector<std::string> problems;
  std::vector<Written> written;
};

// `got` is evaluated before this body runs, so the error text read here is the one that call left
// behind. No other library call may come between the two on the same thread.
void expect_call(ThreadResult &r, const char *what, int got, int want, const std::string &message) {
  const char *e = vellum_last_error();
  if (got != want)
    r.problems.push_back(std::string(what) + ": returned " + std::to_string(got) + ", error \"" + e +
                         "\"");
  else if (message != e)
    r.problems.push_back(std::string(what) + ": error \"" + e + "\", expected \"" + message + "\"");
  // Compares addresses, not text: a thread's error buffer must stay in one place across successes,
  // failures and cleanup.
  if (e != r.error_buffer) r.problems.push_back(std::string(what) + ": error buffer moved");
}

void run_thread(const Fixture &f, int t, std::barrier<> &start, std::barrier<> &end,
                ThreadResult &r) {
  // Holds each thread until all kThreads have arrived, so that the first library calls overlap as
  // much as possible.
  start.arrive_and_wait();
  // The first call of every thread at once: all race to prepare the font.
  const std::string first = f.out + "/first-" + std::to_string(t) + ".png";
  const int ok = op_text_png(f, first);
  // Must be set before the first expect_call, which would otherwise compare the buffer with null
  // and report that it moved.
  r.error_buffer = vellum_last_error();
  expect_call(r, "first text", ok, 1, "");
  r.written.push_back({0, first});

  const std::string chunk = f.chunk_file(t);
  // Each thread expects its own four letters here, so message text shared between threads would
  // show up as another thread's chunk type.
  const std::string chunk_message =
      "cannot decode image " + chunk + " (" + Fixture::chunk_type(t) + " PNG chunk not known)";
  for (int i = 0; i < kRounds; ++i) {
    // The dash keeps names unique: without it thread 1 in round 12 and thread 11 in round 2 would
    // both write "112".
    const std::string tag = std::to_string(t) + "-" + std::to_string(i);
    const std::string out = f.out + "/" + tag;
    // Adding the thread number staggers the work: in round 0 thread 3 starts with case 3 and
    // thread 4 with case 4, so different operations run side by side.
    switch ((t + i) % kOps) {
      case 0:
        expect_call(r, "text png", op_text_png(f, out + ".png"), 1, "");
        r.written.push_back({0, out + ".png"});
        break;
      case 1:
        expect_call(r, "text jpg", op_text_jpg(f, out + ".jpg"), 1, "");
        r.written.push_back({1, out + ".jpg"});
        break;
      case 2:
        expect_call(r, "image", op_image(f, out + ".bmp"), 1, "");
        r.written.push_back({2, out + ".bmp"});
        break;
      case 3: {
        const std::string missing = f.dir / ("missing-" + tag + ".png");
        expect_call(r, "text missing input",
                    vellum_text(missing.c_str(), (out + ".png").c_str(), "x", 10, 0, 1.0f, 0.0f, 0,
                                0, 0),
                    0, "cannot read file: " + missing);
        break;
      }
      case 4:
        // The input picture is readable here. The broken file is the mark, so the message has to
        // name the mark's path.
        expect_call(r, "image unknown chunk",
                    vellum_image(f.in_png.c_str(), (out + ".png").c_str(), chunk.c_str(), 0, 1.0f,
                                 1.0f),
                    0, chunk_message);
        break;
      case 5:
        expect_call(r, "text empty",
                    vellum_text(f.in_png.c_str(), (out + ".png").c_str(), "", 10, 0, 1.0f, 0.0f, 0,
                                0, 0),
                    0, "empty text string");
        // Runs while other threads may be in the middle of a call. Afterwards this thread's error
        // text must be empty and its buffer still at the same address.
        vellum_cleanup();
        expect_call(r, "cleanup", 0, 0, "");
        break;
      case 6:
        expect_call(r, "batch", op_batch(f, out), 3, "");
        r.written.push_back({3, out});
        break;
      default:
        // This case needs t + i = 7 modulo 8, so i is odd exactly when t is even. Even threads
        // therefore take the missing folder in both of their turns, and odd threads the garbage
        // image and the init call.
        if (i % 2) {
          const std::string missing = f.dir / ("no-folder-" + tag);
          expect_call(r, "batch missing folder",
                      vellum_batch(missing.c_str(), out.c_str(), "x", 10, 0, 1.0f), 0,
                      "batch: cannot open input directory: " + missing);
          r.written.push_back({4, out});  // the output folder is created all the same
        } else {
          expect_call(r, "image garbage",
                      vellum_image(f.garbage.c_str(), (out + ".png").c_str(), f.mark.c_str(), 0,
                                   1.0f, 1.0f),
                      0, "cannot decode image " + f.garbage + " (unknown image type)");
          expect_call(r, "init", vellum_init(), 1, "");
        }
        break;
    }
  }
  // Keeps all threads alive until the last one is done. A thread that ended early could free its
  // error buffer and let another thread get the same address, which would break the test's
  // comparison of buffers. For the same reason run_thread must not return before this point.
  end.arrive_and_wait();
}

TEST(Threads, ManyThreadsGetTheirOwnResultsMessagesAndPixels) {
  Fixture f;
  for (int t = 0; t < kThreads; ++t)
    ASSERT_TRUE(vt::write_bytes(f.chunk_file(t), png_with_unknown_chunk(Fixture::chunk_type(t).c_str())));

  // Sized up front and not resized while threads run: each thread holds a reference to its own
  // element and writes to no other.
  std::vector<ThreadResult> results(kThreads);
  {
    // The inner scope ends after the joins, so the barriers outlive the threads that wait on them.
    std::barrier<> start(kThreads), end(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back(run_thread, std::cref(f), t, std::ref(start), std::ref(end),
                           std::ref(results[t]));
    for (std::thread &th : threads) th.join();
  }

  // Each thread had its own error buffer, and every call went as expected.
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t].problems, std::vector<std::string>{});
    // Compares each pair once. The threads have ended by now, so the pointers may be compared but
    // not read through.
    for (int u = 0; u < t; ++u) EXPECT_NE(results[t].error_buffer, results[u].error_buffer);
  }

  // Every file written equals the single-threaded result of the same call.
  const std::string ref = f.dir / "ref";
  ASSERT_EQ(mkdir(ref.c_str(), 0755), 0);
  // The order must match the op numbers stored in Written, since refs[w.op] picks the file to
  // compare with.
  const std::string refs[] = {ref + "/text.png", ref + "/text.jpg", ref + "/image.bmp", ref + "/batch"};
  ASSERT_EQ(op_text_png(f, refs[0]), 1);
  ASSERT_EQ(op_text_jpg(f, refs[1]), 1);
  ASSERT_EQ(op_image(f, refs[2]), 1);
  ASSERT_EQ(op_batch(f, refs[3]), 3);
  const std::vector<uint8_t> batch_a = vt::read_bytes(refs[3] + "/a.png");
  const std::vector<uint8_t> batch_b = vt::read_bytes(refs[3] + "/b.jpg");
  const std::vector<uint8_t> batch_c = vt::read_bytes(refs[3] + "/c.jpg");
  // Guards the comparisons below, where two empty results would count as equal.
  ASSERT_FALSE(batch_a.empty());
  // The batch's JPEGs are those of single calls.
  const std::string single = ref + "/single.jpg";
  for (const char *name : {"b.jpg", "c.jpg"}) {
    // White at angle 0 is what vellum_batch, which takes neither a colour nor an angle, has to
    // match.
    ASSERT_EQ(vellum_text((f.batch_in + "/" + name).c_str(), single.c_str(), "Batch", 16,
                          VELLUM_POS_CENTER, 0.5f, 0.0f, 255, 255, 255), 1);
    EXPECT_EQ(vt::read_bytes(refs[3] + "/" + name), vt::read_bytes(single)) << name;
  }
  ASSERT_EQ(unlink(single.c_str()), 0);
  int files = 0;
  for (const ThreadResult &r : results) {
    for (const Written &w : r.written) {
      if (w.op == 4) {
        EXPECT_EQ(vt::list_dir(w.path), std::vector<std::string>{}) << w.path;
        // Skips the counter, as a failed batch adds nothing to the expected number of outputs.
        continue;
      }
      if (w.op == 3) {
        EXPECT_EQ(vt::list_dir(w.path), (std::vector<std::string>{"a.png", "b.jpg", "c.jpg"}))
            << w.path;
        EXPECT_EQ(vt::read_bytes(w.path + "/a.png"), batch_a) << w.path;
        EXPECT_EQ(vt::read_bytes(w.path + "/b.jpg"), batch_b) << w.path;
        EXPECT_EQ(vt::read_bytes(w.path + "/c.jpg"), batch_c) << w.path;
      } else {
        EXPECT_EQ(vt::read_bytes(w.path), vt::read_bytes(refs[w.op])) << w.path;
      }
      // A batch folder counts once, whatever it holds, because it is one entry in the listing of
      // f.out.
      ++files;
    }
  }
  // Per thread, one first file plus the four successful cases out of eight: 1 + 16 * 4 / 8 = 9, so
  // 16 * 9 = 144 in all.
  EXPECT_EQ(files, kThreads * (1 + kRounds * 4 / kOps));
  // Failed calls wrote nothing: only the successful outputs are there (a
  // batch whose input is missing makes no folder).
  EXPECT_EQ(vt::list_dir(f.out).size(), size_t(files));
}

}  // namespace
