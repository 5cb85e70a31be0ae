// String and EditString (see rm_support.h). An EditString keeps its text
// in the 32-byte inline buffer until it needs more; growing allocates the
// new capacity exactly (words read from a stream grow in steps of 32).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <vector>

#include "resserv/agents/disk/rm_support.h"

void rm_assert_failed(const char *expr, const char *file, int line)
{
    fprintf(stderr, "Assertion failed: %s, file: %s, line: %d\n", expr, file, line);
    fflush(stderr);
    abort();
}

// ---- String

String::String() : chars_(""), length_(0) {}

String::String(const char *text) : chars_(text != nullptr ? text : ""), length_(strlen(chars_)) {}

bool String::operator==(const String &other) const
{
    return length_ == other.length_ && memcmp(chars_, other.chars_, length_) == 0;
}

bool String::operator==(const char *text) const
{
    return *this == String(text);
}

bool String::operator!=(const char *text) const
{
    return !(*this == text);
}

bool String::operator<(const String &other) const
{
    size_t n = length_ < other.length_ ? length_ : other.length_;
    int c = memcmp(chars_, other.chars_, n);
    return c != 0 ? c < 0 : length_ < other.length_;
}

long String::find(const char *pattern, size_t start) const
{
    if (start > length_)
        return -1;
    size_t plen = pattern != nullptr ? strlen(pattern) : 0;
    if (plen == 0)
        return static_cast<long>(start);
    for (size_t i = start; i + plen <= length_; i++)
        if (memcmp(chars_ + i, pattern, plen) == 0)
            return static_cast<long>(i);
    return -1;
}

// ---- EditString

void EditString::reset_inline()
{
    inline_[0] = '\0';
    data_ = inline_;
    chars_ = inline_;
    length_ = 0;
    dataSize_ = INLINE_SIZE;
    ownsData_ = true;
    fixedSize_ = false;
}

EditString::EditString()
{
    reset_inline();
}

EditString::EditString(const char *text)
{
    reset_inline();
    set(text);
}

EditString::EditString(const String &text)
{
    reset_inline();
    copy(text.c_str(), text.length());
}

EditString::EditString(const EditString &other) : String()
{
    reset_inline();
    copy(other.c_str(), other.length());
}

EditString::EditString(const char *chars, size_t count)
{
    reset_inline();
    copy(chars, count);
}

EditString::EditString(size_t maxLength, const char *format, ...)
{
    reset_inline();
    va_list ap;
    va_start(ap, format);
    vformat(maxLength, format, ap);
    va_end(ap);
}

EditString::~EditString()
{
    if (ownsData_ && data_ != inline_)
        free(data_);
}

void EditString::vformat(size_t maxLength, const char *format, va_list ap)
{
    // A text longer than the limit is cut, never refused: messages quote
    // arguments of any length.
    size_t limit = maxLength > FORMAT_MAX ? maxLength : FORMAT_MAX;
    std::vector<char> buf(limit + 1);
    int n = vsnprintf(buf.data(), buf.size(), format, ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    copy(buf.data(), len < limit ? len : limit);
}

EditString &EditString::operator=(const EditString &other)
{
    set(other);
    return *this;
}

void EditString::set(const char *text)
{
    if (text == nullptr)
        text = "";
    if (text == data_)
        return;
    copy(text, strlen(text));
}

void EditString::set(const String &text)
{
    if (text.c_str() == data_)
        return;
    copy(text.c_str(), text.length());
}

void EditString::resize(size_t size, bool keep)
{
    RM_ASSERT(size > dataSize_);
    RM_ASSERT(!fixedSize_);
    char *grown = static_cast<char *>(malloc(size));
    if (grown == nullptr)
        rm_assert_failed("out of memory", __FILE__, __LINE__);
    if (keep)
        memcpy(grown, data_, length_ + 1);
    else
        grown[0] = '\0';
    if (ownsData_ && data_ != inline_)
        free(data_);
    data_ = grown;
    chars_ = grown;
    dataSize_ = size;
    ownsData_ = true;
    if (!keep)
        length_ = 0;
}

void EditString::copy(const char *chars, size_t count)
{
    // chars may lie inside this text: grow into a fresh buffer first,
    // keeping the old one until the copy is done.
    if (count + 1 > dataSize_) {
        std::vector<char> tmp(chars, chars + count);
        resize(count + 1, false);
        memcpy(data_, tmp.data(), count);
    } else {
        memmove(data_, chars, count);
    }
    data_[count] = '\0';
    length_ = count;
}

void EditString::append(const String &text)
{
    size_t add = text.length();
    size_t joined = length_ + add;
    if (joined + 1 > dataSize_) {
        std::vector<char> tmp(text.c_str(), text.c_str() + add);
        resize(joined + 1, true);
        memcpy(data_ + length_, tmp.data(), add);
    } else {
        memmove(data_ + length_, text.c_str(), add);
    }
    data_[joined] = '\0';
    length_ = joined;
}

void EditString::erase(size_t pos, size_t count)
{
    if (count == npos && pos <= length_)
        count = length_ - pos;
    RM_ASSERT(pos <= length_ && count <= length_ - pos);
    memmove(data_ + pos, data_ + pos + count, length_ - pos - count + 1);
    length_ -= count;
}

char &EditString::operator[](size_t i)
{
    RM_ASSERT(i < length_);
    return data_[i];
}

char EditString::operator[](size_t i) const
{
    RM_ASSERT(i <= length_);
    return data_[i];
}

std::istream &operator>>(std::istream &in, EditString &word)
{
    word.copy("", 0);
    int c;
    while ((c = in.get()) != EOF && isspace(c)) {
    }
    while (c != EOF && !isspace(c)) {
        char ch = static_cast<char>(c);
        if (word.length_ + 2 > word.dataSize_)
            word.resize(word.dataSize_ + EditString::INLINE_SIZE, true);
        word.data_[word.length_++] = ch;
        word.data_[word.length_] = '\0';
        c = in.get();
    }
    if (c != EOF)
        in.putback(static_cast<char>(c));
    else if (word.length_ > 0)
        in.clear(in.rdstate() & ~std::ios::failbit); // the word counts; EOF stays
    return in;
}
