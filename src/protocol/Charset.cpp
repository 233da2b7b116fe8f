#include "protocol/Charset.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

// One iconv descriptor per call: conversions are rare (start-up, log lines) and this keeps
// them free of shared state between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : mCd(::iconv_open(to, from)) {
        if (mCd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("no conversion from ") + from + " to " + to);
    }
    ~Converter() { ::iconv_close(mCd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    iconv_t get() const { return mCd; }

private:
    iconv_t mCd;
};

} // namespace

std::string toCP932(std::string_view utf8) {
    Converter cd("CP932", "UTF-8");
    std::string out(utf8.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    if (::iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1))
        throw std::runtime_error("text has no CP932 form: " + std::string(utf8));
    out.resize(out.size() - outLeft);
    return out;
}

std::string cp932ToUtf8(std::string_view bytes) {
    Converter cd("UTF-8", "CP932");
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 8);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* dst = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = ::iconv(cd.get(), &in, &inLeft, &dst, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid or cut-off sequence: show one replacement character for its first
            // byte and go on after it.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    return out;
}
