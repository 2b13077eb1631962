// zlib for compressed reports. The library links nothing but the C library, so the system's
// zlib (libz.so.1, present on every distribution, and in a JVM's process already) is opened
// at run time when an output name ends in .gz; only its header is used at build time, for
// the stream record and the constants. All of zlib's memory comes from the private heap.
//
// Each unit (the run's header, one snapshot) is one gzip member: concatenated members are one
// valid gzip file, and a file cut after any member reads whole with zcat and the report tool.
//
// Threads: the deflate stream is the writer's (set-up uses it before the writer runs); the
// inflate helpers run at opening, on the thread that opens.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "event_processing/internal.h"

namespace {

// zlib's entry points as loaded; decltype takes only their types from the header.
struct zlib_functions {
  decltype(&::deflateInit2_) deflate_init;
  decltype(&::deflate) deflate;
  decltype(&::deflateReset) deflate_reset;
  decltype(&::inflateInit2_) inflate_init;
  decltype(&::inflate) inflate;
  decltype(&::inflateEnd) inflate_end;
};

zlib_functions _zlib;
bool _zlib_loaded = false;

constexpr char kZlibName[] = "libz.so.1";
// gzip framing (16 + the largest window), zlib's default level: a report compresses some 30
// to 40 times, and a snapshot of megabytes takes milliseconds.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kLevel = 6;
constexpr int kMemoryLevel = 8;

voidpf _zlib_allocate(voidpf, uInt items, uInt size) {
  return dlmalloc(static_cast<size_t>(items) * size);
}

void _zlib_release(voidpf, voidpf block) {
  dlfree(block);
}

template <typename F>
bool _resolve(void* handle, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(handle, name));
  return *function != nullptr;
}

void _prepare_stream(z_stream* stream) {
  memset(stream, 0, sizeof *stream);
  stream->zalloc = _zlib_allocate;
  stream->zfree = _zlib_release;
}

}  // namespace

bool gzip_load(const char** why) {
  if (_zlib_loaded) return true;
  // RTLD_LOCAL: nothing of the process's symbol lookup changes.
  void* handle = dlopen(kZlibName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *why = "libz.so.1 cannot be loaded";
    return false;
  }
  zlib_functions found;
  if (!_resolve(handle, "deflateInit2_", &found.deflate_init) ||
      !_resolve(handle, "deflate", &found.deflate) ||
      !_resolve(handle, "deflateReset", &found.deflate_reset) ||
      !_resolve(handle, "inflateInit2_", &found.inflate_init) ||
      !_resolve(handle, "inflate", &found.inflate) ||
      !_resolve(handle, "inflateEnd", &found.inflate_end)) {
    dlclose(handle);
    *why = "libz.so.1 lacks the functions of zlib 1.2";
    return false;
  }
  _zlib = found;
  _zlib_loaded = true;
  return true;
}

// ---- Writing: one member per unit -----------------------------------------------------------

namespace {

// Output is held until this much has gathered or the member ends, so that a snapshot that
// compresses to less reaches the file in one write.
constexpr size_t kDeflateOutput = 256 * 1024;
z_stream _deflate_stream;
bool _deflate_ready = false;
char* _deflate_output = nullptr;
size_t _deflate_held = 0;

}  // namespace

bool gzip_member_begin() {
  if (!_zlib_loaded) return false;
  _deflate_held = 0;
  if (_deflate_ready) return _zlib.deflate_reset(&_deflate_stream) == Z_OK;
  if (_deflate_output == nullptr) {
    _deflate_output = static_cast<char*>(dlmalloc(kDeflateOutput));
    if (_deflate_output == nullptr) return false;
  }
  _prepare_stream(&_deflate_stream);
  _deflate_ready = _zlib.deflate_init(&_deflate_stream, kLevel, Z_DEFLATED, kGzipWindowBits,
                                      kMemoryLevel, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                      static_cast<int>(sizeof(z_stream))) == Z_OK;
  return _deflate_ready;
}

bool gzip_member_put(const char* bytes, size_t n, bool finish, gzip_sink write, void* context) {
  if (!_deflate_ready) return false;
  _deflate_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
  // uInt is 32 bits: a larger piece goes in several calls.
  size_t left = n;
  for (;;) {
    uInt now = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    _deflate_stream.avail_in = now;
    bool last_input = now == left;
    int flush = finish && last_input ? Z_FINISH : Z_NO_FLUSH;
    int result;
    do {
      _deflate_stream.next_out = reinterpret_cast<Bytef*>(_deflate_output + _deflate_held);
      _deflate_stream.avail_out = static_cast<uInt>(kDeflateOutput - _deflate_held);
      result = _zlib.deflate(&_deflate_stream, flush);
      if (result == Z_STREAM_ERROR) return false;
      _deflate_held = kDeflateOutput - _deflate_stream.avail_out;
      if (_deflate_held == kDeflateOutput) {
        if (!write(context, _deflate_output, _deflate_held)) return false;
        _deflate_held = 0;
      }
    } while (flush == Z_FINISH ? result != Z_STREAM_END
                               : _deflate_stream.avail_in != 0 || _deflate_stream.avail_out == 0);
    left -= now;
    if (last_input) break;
  }
  if (finish && _deflate_held != 0) {
    if (!write(context, _deflate_output, _deflate_held)) return false;
    _deflate_held = 0;
  }
  return true;
}

// ---- Reading back: the first member's text, the last complete member ----------------------

namespace {

constexpr size_t kInflateChunk = 64 * 1024;

// An inflate stream over the file from an offset, with its buffers; released by the
// destructor. The agent has no exceptions, so a failed set-up shows as ready false.
struct file_inflater {
  int descriptor;
  uint64_t offset;  // of the next read
  uint64_t size;
  z_stream stream;
  char* input = nullptr;
  bool ready = false;

  file_inflater(int fd, uint64_t from, uint64_t length)
      : descriptor(fd), offset(from), size(length) {
    if (!_zlib_loaded) return;
    input = static_cast<char*>(dlmalloc(kInflateChunk));
    if (input == nullptr) return;
    _prepare_stream(&stream);
    ready = _zlib.inflate_init(&stream, kGzipWindowBits, ZLIB_VERSION,
                               static_cast<int>(sizeof(z_stream))) == Z_OK;
  }
  ~file_inflater() {
    if (ready) _zlib.inflate_end(&stream);
    dlfree(input);
  }
  file_inflater(const file_inflater&) = delete;
  file_inflater& operator=(const file_inflater&) = delete;

  // Reads more input when the stream has used what it had; false at the end of the file or
  // on a read error.
  bool refill() {
    if (stream.avail_in != 0) return true;
    if (offset >= size) return false;
    size_t wanted =
        size - offset < kInflateChunk ? static_cast<size_t>(size - offset) : kInflateChunk;
    ssize_t got;
    do {
      got = pread(descriptor, input, wanted, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    offset += static_cast<uint64_t>(got);
    stream.next_in = reinterpret_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(got);
    return true;
  }

  int inflate_step() { return _zlib.inflate(&stream, Z_NO_FLUSH); }

  // The file offset just after what inflate has consumed.
  uint64_t consumed_to() const { return offset - stream.avail_in; }
};

// Inflates the member that starts at from; the offset just after it when it is complete and
// its text ends with a newline, else 0.
uint64_t _member_end(int descriptor, uint64_t from, uint64_t size) {
  file_inflater inflater(descriptor, from, size);
  if (!inflater.ready) return 0;
  char output[4096];
  char last = '\0';
  for (;;) {
    if (!inflater.refill()) return 0;
    inflater.stream.next_out = reinterpret_cast<Bytef*>(output);
    inflater.stream.avail_out = sizeof output;
    int result = inflater.inflate_step();
    size_t produced = sizeof output - inflater.stream.avail_out;
    if (produced != 0) last = output[produced - 1];
    if (result == Z_STREAM_END) return last == '\n' ? inflater.consumed_to() : 0;
    if (result != Z_OK && result != Z_BUF_ERROR) return 0;
  }
}

// Finds the last gzip member start ("1f 8b 08", deflate) that begins before high, into
// *start: 1 when found, 0 when there is none, -1 when the file cannot be read. Compressed
// data may hold the same bytes by chance: candidates are checked by inflating them.
constexpr unsigned char kMemberMagic[] = {0x1f, 0x8b, 0x08};

int _member_start_before(int descriptor, uint64_t high, uint64_t size, char* buffer,
                         uint64_t* start) {
  constexpr size_t kOverlap = sizeof kMemberMagic - 1;
  while (high > 0) {
    uint64_t low = high > kInflateChunk ? high - kInflateChunk : 0;
    size_t extra = size - high < kOverlap ? static_cast<size_t>(size - high) : kOverlap;
    size_t wanted = static_cast<size_t>(high - low) + extra;
    ssize_t got;
    do {
      got = pread(descriptor, buffer, wanted, static_cast<off_t>(low));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(wanted)) return -1;
    for (uint64_t at = high; at-- > low;) {
      size_t index = static_cast<size_t>(at - low);
      if (index + sizeof kMemberMagic <= wanted &&
          memcmp(buffer + index, kMemberMagic, sizeof kMemberMagic) == 0) {
        *start = at;
        return 1;
      }
    }
    high = low;
  }
  return 0;
}

}  // namespace

bool gzip_starts_with(int descriptor, const char* prefix) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  file_inflater inflater(descriptor, 0, static_cast<uint64_t>(status.st_size));
  if (!inflater.ready) return false;
  const size_t wanted = strlen(prefix);
  char output[64];
  size_t produced = 0;
  while (produced < wanted && inflater.refill()) {
    inflater.stream.next_out = reinterpret_cast<Bytef*>(output + produced);
    inflater.stream.avail_out = static_cast<uInt>(wanted - produced);
    int result = inflater.inflate_step();
    produced = wanted - inflater.stream.avail_out;
    if (result != Z_OK) break;
  }
  return produced == wanted && memcmp(output, prefix, wanted) == 0;
}

uint64_t gzip_complete_length(int descriptor, uint64_t size) {
  char* buffer = static_cast<char*>(dlmalloc(kInflateChunk + sizeof kMemberMagic));
  if (buffer == nullptr) return size;
  uint64_t result = size;
  uint64_t high = size;
  for (;;) {
    uint64_t start = 0;
    int found = _member_start_before(descriptor, high, size, buffer, &start);
    if (found <= 0) {
      // None at all: the file is one torn member. Unreadable: left as it is.
      result = found == 0 ? 0 : size;
      break;
    }
    uint64_t end = _member_end(descriptor, start, size);
    if (end != 0) {
      // What follows the member must be a member's start (torn); anything else is left.
      // (A member torn inside its first bytes shows only part of the mark.)
      if (end != size) {
        unsigned char next[sizeof kMemberMagic];
        size_t present = size - end < sizeof next ? static_cast<size_t>(size - end) : sizeof next;
        if (pread(descriptor, next, present, static_cast<off_t>(end)) !=
                static_cast<ssize_t>(present) ||
            memcmp(next, kMemberMagic, present) != 0) {
          end = size;
        }
      }
      result = end;
      break;
    }
    high = start;
  }
  dlfree(buffer);
  return result;
}
