// The disk monitoring agent's own small toolbox: it stands alone (no other
// library of the system), so it carries two string classes, a reader of
// key=value configuration words, a process-wide log and the errors it
// raises.
//
//   String      a view of NUL-terminated characters (not owned)
//   EditString  an owning, growable text; short texts (under 32 bytes with
//               the NUL) live in an inline buffer, longer ones on the heap
//   Config      words "KEY=value" read from a stream into an ordered map
//   Log         one output for the whole process, levels 0-7, each line
//               stamped "%b %d %H:%M:%S"; "> name" / "< name" traces at 7
//   RMException and its kin: a message and, for the agent's errors, the
//               exit status the main function hands on
//
// Broken invariants of the string classes (a bound, a capacity) are
// programming errors and stop the process (RM_ASSERT); input errors are
// raised as exceptions and never stop it that way. One thread: the log
// state is process-wide and unguarded.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <iosfwd>
#include <list>
#include <map>

#define RM_ASSERT(expr)                                                      \
    do {                                                                     \
        if (!(expr))                                                         \
            rm_assert_failed(#expr, __FILE__, __LINE__);                     \
    } while (0)
[[noreturn]] void rm_assert_failed(const char *expr, const char *file, int line);

// A view of characters owned elsewhere; the empty text by default.
class String {
  public:
    String();
    String(const char *text); // NOLINT: converts like a C text
    String(const String &other) = default;
    String &operator=(const String &other) = default;

    size_t length() const { return length_; }
    size_t size() const { return length_; }
    const char *c_str() const { return chars_; }

    bool operator==(const String &other) const;
    bool operator==(const char *text) const;
    bool operator!=(const char *text) const;
    // Byte order; a prefix comes first.
    bool operator<(const String &other) const;
    // Position of the first occurrence of pattern at or after start;
    // start itself for an empty pattern; -1 when absent or start > length.
    long find(const char *pattern, size_t start = 0) const;

  protected:
    const char *chars_;
    size_t length_;
};

// An owning text, always NUL-terminated.
class EditString : public String {
  public:
    static constexpr size_t INLINE_SIZE = 32;
    static constexpr size_t FORMAT_MAX = 1024; // formatted texts are cut here
    static constexpr size_t npos = static_cast<size_t>(-1);

    EditString();
    EditString(const char *text); // NOLINT
    EditString(const String &text); // NOLINT
    EditString(const EditString &other);
    EditString(const char *chars, size_t count);
    // Formatted: at most max(maxLength, FORMAT_MAX) characters, the rest
    // cut.
    EditString(size_t maxLength, const char *format, ...) __attribute__((format(printf, 3, 4)));
    virtual ~EditString();

    EditString &operator=(const EditString &other);
    void set(const char *text);
    void set(const String &text);
    void append(const String &text);
    // Removes count characters at pos (npos: to the end); pos and the
    // removed range must lie inside the text.
    void erase(size_t pos, size_t count = npos);
    char &operator[](size_t i);
    char operator[](size_t i) const;
    size_t capacity() const { return dataSize_; }
    bool isInline() const { return data_ == inline_; }

    // The next word of the stream (white space skipped before it; the
    // white space after it stays in the stream); empty at the end.
    friend std::istream &operator>>(std::istream &in, EditString &word);

  protected:
    void vformat(size_t maxLength, const char *format, va_list ap);

  private:
    void resize(size_t size, bool keep);
    void copy(const char *chars, size_t count);
    void reset_inline();

    size_t dataSize_;
    char inline_[INLINE_SIZE];
    char *data_;
    bool ownsData_;
    bool fixedSize_;
};

namespace ResourceMonitor {

// The agent's errors: a message and the exit status to end with.
class RMException : public EditString {
  public:
    RMException(int returnCode, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int getReturnCode() const { return returnCode_; }

  protected:
    explicit RMException(int returnCode) : returnCode_(returnCode) {}

  private:
    int returnCode_;
};

class UsageException : public RMException {
  public:
    // The usage text itself (help): status 0.
    explicit UsageException(const char *usage);
    // A usage error: "Usage Error: <reason>\n<usage>", status -1.
    UsageException(const char *reason, const char *usage);
};

class VersionException : public RMException {
  public:
    // "Version is <version>\n", status 0.
    explicit VersionException(const char *version);
};

// The log's own error (a level out of range); not an RMException.
class LogException : public EditString {
  public:
    explicit LogException(const EditString &message) : EditString(message) {}
};

// Key=value words. Keys are letters, digits and '_' up to the first other
// character; the value is everything after the first '='.
class Config {
  public:
    struct Less {
        using is_transparent = void;
        bool operator()(const String &a, const String &b) const { return a < b; }
    };
    using Map = std::map<EditString, EditString, Less>;

    Config();
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    virtual ~Config();

    // Fills the map from the stream's words. A word without a value
    // raises the EditString "Error reading config file, ndx = <n>" (n: the
    // word's length); what came before it stays in the map.
    virtual void Init(std::istream &in);
    virtual bool HasKey(const String &key) const;
    // The key must exist (HasKey first).
    virtual const EditString &GetValue(const String &key) const;
    virtual std::list<EditString> GetValues(const String &key) const;

    const Map &entries() const { return entries_; }

  protected:
    Map entries_;
};

// The process's log.
class Log {
  public:
    static constexpr long MIN_LOG_LEVEL = 0;
    static constexpr long MAX_LOG_LEVEL = 7;
    static constexpr size_t FORMAT_BUFFER = 1024;

    // A level outside [0, 7] raises LogException "Log Level %d not in the
    // range [%d, %d]". A null stream means standard output; owns: the log
    // deletes the stream when set again.
    static void SetLog(std::ostream *stream, long level, bool owns);
    // Prints when the log level is at least level: the stamp, the text
    // (one trailing newline of its own dropped) and an end of line.
    static void Print(long level, const String &text);
    static void Print(long level, const char *format, ...) __attribute__((format(printf, 2, 3)));
    static void TraceEntry(const char *name);
    static void TraceExit(const char *name);
    // Back to standard output, level 0, the stream released.
    static void Reset();

    static std::ostream *os;
    static bool ownsLog;
    static long logLevel;
    static bool doTimeStamp;
};

// "> name" on construction and "< name" on destruction, at level 7.
class Trace {
  public:
    explicit Trace(const char *name) : name_(name) { Log::TraceEntry(name_); }
    ~Trace() { Log::TraceExit(name_); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

  private:
    const char *name_;
};

} // namespace ResourceMonitor
