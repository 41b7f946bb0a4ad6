/* libtagtrim through its C interface, compiled as C: tagtrim_strip against
 * known results, the stream against tagtrim_strip on random pages cut into
 * random pieces, a stream's spill on a disk and its failure, a stop from
 * the output function, and every misuse. Exits 0 when all hold; else says
 * what failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <tagtrim.h>

static int failures = 0;

#define CHECK(condition, ...)                                  \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                            \
      fputc('\n', stderr);                                     \
      ++failures;                                              \
    }                                                          \
  } while (0)

/* What a stream gave, gathered; `stop_after` calls, if nonzero, and the
 * next asks to stop. */
struct gathered {
  char *bytes;
  size_t size, capacity;
  size_t calls, stop_after;
  int zero_size_seen;
};

static int gather(void *context, const char *bytes, size_t size) {
  struct gathered *to = context;
  if (size == 0) to->zero_size_seen = 1;
  if (to->stop_after != 0 && to->calls == to->stop_after) return 1;
  ++to->calls;
  if (to->size + size > to->capacity) {
    size_t capacity = to->capacity * 2 + size;
    char *grown = realloc(to->bytes, capacity);
    if (grown == NULL) abort();
    to->bytes = grown;
    to->capacity = capacity;
  }
  memcpy(to->bytes + to->size, bytes, size);
  to->size += size;
  return 0;
}

static void gathered_clear(struct gathered *g) {
  free(g->bytes);
  memset(g, 0, sizeof *g);
}

static int ignore_output(void *context, const char *bytes, size_t size) {
  (void)context, (void)bytes, (void)size;
  return 0;
}

/* Whether `a` and `b` are the same bytes; else shows both. */
static int same(const char *a, size_t a_size, const char *b, size_t b_size) {
  return a_size == b_size && memcmp(a, b, a_size) == 0;
}

static void strip_known_results(void) {
  static const struct {
    const char *in;
    size_t in_size;
    const char *out;
    size_t out_size;
  } cases[] = {
#define CASE(in, out) {in, sizeof in - 1, out, sizeof out - 1}
      CASE("", ""),
      CASE("plain text", "plain text"),
      CASE("<p><b><font color=red>Hello</font></b> <small>world</small>, <FONT>kept</FONT></p>",
           "<p><b>Hello</b> world, <FONT>kept</FONT></p>"),
      /* an opening font tag runs through the first ">", line breaks and all */
      CASE("a<font\n size=2\r\n>b", "ab"),
      /* with no ">" after it, it stays, with the rest */
      CASE("a<font size=2", "a<font size=2"),
      CASE("<font>x<font", "x<font"),
      /* a removal that joins a new tag of its own pass: that goes too */
      CASE("<fo<font>nt>x", "x"),
      CASE("<sm<small>all>x", "x"),
      CASE("</fo</font>nt>", ""),
      /* a tag joined for a later pass goes; for an earlier one, stays */
      CASE("<lar<small>ge>", ""),
      CASE("</sma<large>ll>", ""),
      CASE("<sma<large>ll>", "<small>"),
      CASE("<fo</font>nt>", "<font>"),
      /* case-sensitive, and the zero byte is content */
      CASE("<SMALL><Font a>", "<SMALL><Font a>"),
      CASE("a\0<small>\0b", "a\0\0b"),
      CASE("<font\0>\0", "\0"),
#undef CASE
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char buffer[128];
    memcpy(buffer, cases[i].in, cases[i].in_size);
    size_t size = tagtrim_strip(buffer, cases[i].in_size);
    CHECK(same(buffer, size, cases[i].out, cases[i].out_size), "case %zu: gave %zu bytes \"%.*s\"",
          i, size, (int)size, buffer);
  }
}

/* A small generator, the same on every run: a 64-bit linear congruence,
 * its high bits taken. */
static unsigned long long state = 1;
static unsigned next_random(void) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (unsigned)(state >> 33);
}

/* A page of the tags, pieces of them and plain bytes. */
static size_t random_page(char *page, size_t capacity) {
  static const char *const tokens[] = {"<font", ">", "</font>", "<small>", "<large>",
                                       "</small>", "</large>", "<", "</", "<fo", "nt",
                                       "</sma", "ll>", "<lar", "ge>", "a", "\n", " size=2"};
  size_t count = next_random() % 60, size = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *token = tokens[next_random() % (sizeof tokens / sizeof tokens[0])];
    size_t length = strlen(token);
    if (size + length > capacity) break;
    memcpy(page + size, token, length);
    size += length;
  }
  if (size < capacity && next_random() % 4 == 0) page[size++] = '\0';
  return size;
}

/* Feeds `page` to `stream` in random pieces, finishes, and compares. */
static void stream_equals_strip(tagtrim_stream *stream, const char *page, size_t size,
                                const char *label) {
  char *whole = malloc(size + 1);
  memcpy(whole, page, size);
  size_t whole_size = tagtrim_strip(whole, size);
  struct gathered out = {0};
  size_t at = 0;
  while (at < size) {
    size_t piece = next_random() % 8 == 0 ? 0 : next_random() % (size - at + 1);
    if (next_random() % 2) piece = piece % 9;
    int code = tagtrim_stream_feed(stream, page + at, piece, gather, &out);
    CHECK(code == TAGTRIM_OK, "%s: feed gave %d", label, code);
    at += piece;
  }
  int code = tagtrim_stream_finish(stream, gather, &out);
  CHECK(code == TAGTRIM_OK, "%s: finish gave %d", label, code);
  CHECK(same(out.bytes, out.size, whole, whole_size), "%s: the stream gave \"%.*s\", not \"%.*s\"",
        label, (int)out.size, out.bytes, (int)whole_size, whole);
  CHECK(!out.zero_size_seen, "%s: the output was called with no bytes", label);
  gathered_clear(&out);
  free(whole);
}

static void stream_random_pages(void) {
  tagtrim_stream *stream = NULL;
  CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK && stream != NULL, "no stream");
  /* One stream for every page: after a finish it is as new. */
  char page[1024];
  for (int round = 0; round < 20000; ++round) {
    size_t size = random_page(page, sizeof page);
    char label[64];
    snprintf(label, sizeof label, "random page %d", round);
    stream_equals_strip(stream, page, size, label);
    if (failures > 0) break;
  }
  CHECK(tagtrim_stream_free(stream) == TAGTRIM_OK, "free");
}

/* tagtrim_strip on many threads at once, each over pages of its own,
 * against the results of one thread. */
enum { THREADS = 4, THREAD_PAGES = 64 };
static char thread_pages[THREADS][THREAD_PAGES][1024];
static size_t thread_sizes[THREADS][THREAD_PAGES];
static char thread_expected[THREADS][THREAD_PAGES][1024];
static size_t thread_expected_sizes[THREADS][THREAD_PAGES];

static void *strip_pages(void *which) {
  size_t t = (size_t)which;
  static char copies[THREADS][1024];
  for (int round = 0; round < 200; ++round) {
    for (int p = 0; p < THREAD_PAGES; ++p) {
      memcpy(copies[t], thread_pages[t][p], thread_sizes[t][p]);
      size_t size = tagtrim_strip(copies[t], thread_sizes[t][p]);
      if (!same(copies[t], size, thread_expected[t][p], thread_expected_sizes[t][p])) {
        return (void *)1;
      }
    }
  }
  return NULL;
}

static void strip_on_threads(void) {
  for (size_t t = 0; t < THREADS; ++t) {
    for (int p = 0; p < THREAD_PAGES; ++p) {
      size_t size = random_page(thread_pages[t][p], sizeof thread_pages[t][p]);
      thread_sizes[t][p] = size;
      memcpy(thread_expected[t][p], thread_pages[t][p], size);
      thread_expected_sizes[t][p] = tagtrim_strip(thread_expected[t][p], size);
    }
  }
  pthread_t threads[THREADS];
  for (size_t t = 0; t < THREADS; ++t) {
    CHECK(pthread_create(&threads[t], NULL, strip_pages, (void *)t) == 0, "no thread");
  }
  for (size_t t = 0; t < THREADS; ++t) {
    void *result = NULL;
    pthread_join(threads[t], &result);
    CHECK(result == NULL, "thread %zu got another result", t);
  }
}

/* Whether the signal mask and the dispositions of the ending signals are
 * as `mask` and `actions` say. */
static void signals_now(sigset_t *mask, struct sigaction *actions) {
  sigprocmask(SIG_BLOCK, NULL, mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, NULL, &actions[signal]);
}

static int signals_same(const sigset_t *mask, const struct sigaction *actions) {
  sigset_t mask_now;
  static struct sigaction actions_now[NSIG];
  signals_now(&mask_now, actions_now);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(mask, signal) != sigismember(&mask_now, signal)) return 0;
    if (actions[signal].sa_handler != actions_now[signal].sa_handler) return 0;
  }
  return 1;
}

/* Whether `path` is a folder with nothing in it. */
static int empty_folder(const char *path) {
  DIR *folder = opendir(path);
  if (folder == NULL) return 0;
  int empty = 1;
  for (struct dirent *entry; (entry = readdir(folder)) != NULL;) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = 0;
  }
  closedir(folder);
  return empty;
}

/* Pages past what a stream keeps in memory, with $TMPDIR a folder of this
 * test's own on a disk: the result is still exact, no name is left in the
 * folder, and the signals are as they were. Then with files limited to a
 * few KiB, the spill fails: TAGTRIM_SYSTEM with EFBIG, and each later call
 * is misuse. */
static void stream_spills(void) {
  char folder[] = "library_test_spill_XXXXXX";
  if (mkdtemp(folder) == NULL) {
    CHECK(0, "mkdtemp: %s", strerror(errno));
    return;
  }
  struct statfs fs;
  if (statfs(folder, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    printf("the test's folder is not on a disk: the spills are not tested\n");
    rmdir(folder);
    return;
  }
  setenv("TMPDIR", folder, 1);
  static sigset_t mask;
  static struct sigaction actions[NSIG];
  signals_now(&mask, actions);

  const size_t big = (size_t)24 << 20;
  char *page = malloc(big + 16);
  static const struct {
    const char *head, *tail;
  } pages[] = {
      {"<font", ""},             /* held to the end and given whole */
      {"<font", ">after"},        /* held and dropped with its tag */
      {"</fo", "nt>"},            /* not held: plain bytes after a partial tag */
  };
  for (size_t i = 0; i < sizeof pages / sizeof pages[0]; ++i) {
    size_t size = 0;
    memcpy(page, pages[i].head, strlen(pages[i].head));
    size = strlen(pages[i].head);
    for (size_t k = 0; k < big; ++k) page[size++] = (char)('a' + k % 26);
    memcpy(page + size, pages[i].tail, strlen(pages[i].tail));
    size += strlen(pages[i].tail);
    tagtrim_stream *stream = NULL;
    CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
    char label[64];
    snprintf(label, sizeof label, "large page %zu", i);
    stream_equals_strip(stream, page, size, label);
    tagtrim_stream_free(stream);
  }
  /* Partial tags by the million: each pass's stack past its bound. */
  {
    size_t size = 0;
    while (size + 9 <= big) {
      memcpy(page + size, "</fo</fon", 9);
      size += 9;
    }
    memcpy(page + size, "t>nt>", 5);
    size += 5;
    tagtrim_stream *stream = NULL;
    CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
    stream_equals_strip(stream, page, size, "partial tags");
    tagtrim_stream_free(stream);
  }
  CHECK(empty_folder(folder), "a name was left in %s", folder);
  CHECK(signals_same(&mask, actions), "the signal mask or a disposition changed");

  /* The spill fails: writes past a few KiB are refused (and SIGXFSZ, this
   * test's own choice, ignored). */
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, SIG_IGN);
  signals_now(&mask, actions);
  struct rlimit limit = {4096, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  tagtrim_stream *stream = NULL;
  CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
  CHECK(tagtrim_stream_error(stream) == 0, "a new stream has an error");
  memcpy(page, "<font", 5);
  memset(page + 5, 'x', big);
  struct gathered out = {0};
  int code = tagtrim_stream_feed(stream, page, big + 5, gather, &out);
  CHECK(code == TAGTRIM_SYSTEM, "a failed spill gave %d", code);
  CHECK(tagtrim_stream_error(stream) == EFBIG, "its error is %d, not EFBIG",
        tagtrim_stream_error(stream));
  CHECK(tagtrim_stream_feed(stream, "a", 1, gather, &out) == TAGTRIM_MISUSE, "feed after a failure");
  CHECK(tagtrim_stream_finish(stream, gather, &out) == TAGTRIM_MISUSE, "finish after a failure");
  CHECK(tagtrim_stream_error(stream) == EFBIG, "the error is kept");
  CHECK(tagtrim_stream_free(stream) == TAGTRIM_OK, "free after a failure");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  gathered_clear(&out);
  CHECK(empty_folder(folder), "a name was left in %s", folder);
  CHECK(signals_same(&mask, actions), "the signal mask or a disposition changed");
  signal(SIGXFSZ, SIG_DFL);
  unsetenv("TMPDIR");
  rmdir(folder);
  free(page);
}

/* The output asks to stop: the call says so at once, and the stream is
 * done with. */
static void stream_stops(void) {
  static const size_t stops[] = {1, 2, 5};
  for (size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    tagtrim_stream *stream = NULL;
    CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
    struct gathered out = {0};
    out.stop_after = stops[i];
    int code = TAGTRIM_OK;
    /* Small pieces, each making bytes final. */
    for (int k = 0; k < 100 && code == TAGTRIM_OK; ++k) {
      code = tagtrim_stream_feed(stream, "<small>ab", 9, gather, &out);
    }
    CHECK(code == TAGTRIM_STOPPED, "stop after %zu: gave %d", stops[i], code);
    CHECK(out.calls == stops[i], "stop after %zu: output called %zu times", stops[i], out.calls);
    CHECK(tagtrim_stream_feed(stream, "a", 1, gather, &out) == TAGTRIM_MISUSE, "feed after a stop");
    CHECK(tagtrim_stream_finish(stream, gather, &out) == TAGTRIM_MISUSE, "finish after a stop");
    CHECK(out.calls == stops[i], "output called after a stop");
    CHECK(tagtrim_stream_error(stream) == 0, "a stop is no system error");
    CHECK(tagtrim_stream_free(stream) == TAGTRIM_OK, "free after a stop");
    gathered_clear(&out);
  }
  /* A stop in finish. */
  tagtrim_stream *stream = NULL;
  CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
  struct gathered out = {0};
  CHECK(tagtrim_stream_feed(stream, "<font size=3", 12, gather, &out) == TAGTRIM_OK, "feed");
  CHECK(out.calls == 0, "held bytes were given");
  out.stop_after = 1 << 30;
  out.calls = out.stop_after;
  CHECK(tagtrim_stream_finish(stream, gather, &out) == TAGTRIM_STOPPED, "stop in finish");
  CHECK(tagtrim_stream_finish(stream, gather, &out) == TAGTRIM_MISUSE, "finish after a stop");
  tagtrim_stream_free(stream);
  gathered_clear(&out);
}

/* Each misuse gives its code and, on a stream, leaves it as it was. */
static void misuse(void) {
  char text[] = "<small>x";
  CHECK(tagtrim_strip(NULL, 1) == TAGTRIM_STRIP_MISUSE, "strip of NULL");
  CHECK(tagtrim_strip(NULL, 0) == 0, "strip of NULL with no length");
  CHECK(tagtrim_strip(text, 0) == 0, "strip of no bytes");
  CHECK(tagtrim_stream_new(NULL) == TAGTRIM_MISUSE, "new into NULL");
  CHECK(tagtrim_stream_feed(NULL, "a", 1, gather, NULL) == TAGTRIM_MISUSE, "feed of NULL");
  CHECK(tagtrim_stream_finish(NULL, gather, NULL) == TAGTRIM_MISUSE, "finish of NULL");
  CHECK(tagtrim_stream_error(NULL) == -1, "error of NULL");
  CHECK(tagtrim_stream_free(NULL) == TAGTRIM_MISUSE, "free of NULL");

  tagtrim_stream *stream = NULL;
  CHECK(tagtrim_stream_new(&stream) == TAGTRIM_OK, "no stream");
  struct gathered out = {0};
  CHECK(tagtrim_stream_feed(stream, "<sm", 3, gather, &out) == TAGTRIM_OK, "feed");
  CHECK(tagtrim_stream_feed(stream, "all>", 4, NULL, &out) == TAGTRIM_MISUSE, "feed to NULL");
  CHECK(tagtrim_stream_feed(stream, NULL, 4, gather, &out) == TAGTRIM_MISUSE, "feed of NULL bytes");
  CHECK(tagtrim_stream_finish(stream, NULL, &out) == TAGTRIM_MISUSE, "finish to NULL");
  CHECK(tagtrim_stream_feed(stream, NULL, 0, gather, &out) == TAGTRIM_OK, "feed of nothing");
  CHECK(tagtrim_stream_feed(stream, "all>x", 5, gather, &out) == TAGTRIM_OK, "feed");
  CHECK(tagtrim_stream_finish(stream, gather, &out) == TAGTRIM_OK, "finish");
  CHECK(same(out.bytes, out.size, "x", 1), "after misuse the stream gave \"%.*s\"", (int)out.size,
        out.bytes);
  CHECK(tagtrim_stream_finish(stream, ignore_output, NULL) == TAGTRIM_OK, "finish of nothing");
  CHECK(tagtrim_stream_free(stream) == TAGTRIM_OK, "free");
  gathered_clear(&out);
}

static void versions_and_texts(void) {
  CHECK(tagtrim_version() == TAGTRIM_VERSION, "library %d, header %d", tagtrim_version(),
        TAGTRIM_VERSION);
  static const int codes[] = {TAGTRIM_OK, TAGTRIM_STOPPED, TAGTRIM_MISUSE, TAGTRIM_NO_MEMORY,
                              TAGTRIM_SYSTEM};
  const char *texts[sizeof codes / sizeof codes[0]];
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    texts[i] = tagtrim_code_text(codes[i]);
    CHECK(texts[i] != NULL && texts[i][0] != '\0', "code %d has no text", codes[i]);
    for (size_t k = 0; k < i; ++k) CHECK(strcmp(texts[i], texts[k]) != 0, "codes share a text");
  }
  CHECK(tagtrim_code_text(-1) != NULL && tagtrim_code_text(1000) != NULL, "unknown codes");
}

/* What the standard descriptors are: each one's file and flags. */
struct standard_state {
  int flags[3];
  dev_t device[3];
  ino_t inode[3];
};

static void standard_now(struct standard_state *state) {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat status;
    state->flags[fd] = fcntl(fd, F_GETFL);
    state->device[fd] = fstat(fd, &status) == 0 ? status.st_dev : 0;
    state->inode[fd] = fstat(fd, &status) == 0 ? status.st_ino : 0;
  }
}

int main(void) {
  struct standard_state before, after;
  memset(&before, 0, sizeof before);
  memset(&after, 0, sizeof after);
  standard_now(&before);
  versions_and_texts();
  strip_known_results();
  misuse();
  stream_stops();
  stream_random_pages();
  stream_spills();
  strip_on_threads();
  standard_now(&after);
  CHECK(memcmp(&before, &after, sizeof before) == 0, "a standard descriptor changed");
  if (failures > 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("libtagtrim %s: all checks hold\n", TAGTRIM_VERSION_STRING);
  return 0;
}
