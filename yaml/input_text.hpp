// The input as libyaml reads it: UTF-8 without a byte-order mark, handed over one line at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yaml {

// UTF-16 input (chosen by its byte-order mark) is converted here, so that byte positions in the text match
// what libyaml parses. Handing out a line at a time keeps libyaml's reader from validating text beyond the
// first document: a fault in the bytes of a later document is never seen.
class InputText {
  public:
    explicit InputText(std::string_view bytes);
    InputText(const InputText&) = delete;
    InputText& operator=(const InputText&) = delete;

    // libyaml's read handler; `self` is the InputText.
    static int read(void* self, unsigned char* buffer, std::size_t size, std::size_t* sizeRead);

    // The UTF-8 text converted so far (for UTF-8 input, all of it).
    std::string_view text() const;
    // The reason UTF-16 input could not be converted, or nullptr; set when the read handler fails.
    const char* fault() const { return fault_; }
    // Where in text() the unconvertible UTF-16 unit would have gone.
    std::size_t faultOffset() const { return converted_.size(); }
    // The byte offset in text() of libyaml's mark index, which counts characters.
    std::size_t byteOffset(std::size_t charIndex);
    // The 1-based line of a byte offset, counting line breaks the way libyaml does.
    std::size_t lineOf(std::size_t offset) const;

  private:
    enum class Encoding { Utf8, Utf16LE, Utf16BE };

    bool convertLine();
    char16_t unitAt(std::size_t pos) const;

    Encoding encoding_ = Encoding::Utf8;
    std::string_view raw_;    // the bytes after any byte-order mark
    std::string converted_;   // UTF-16 input only
    std::size_t rawPos_ = 0;  // UTF-16: the first byte not yet converted
    std::size_t handed_ = 0;  // bytes of text() given to libyaml
    const char* fault_ = nullptr;
    std::size_t cursorChar_ = 0;  // byteOffset() walks from its last answer: marks arrive nearly in order
    std::size_t cursorByte_ = 0;
};

// The length of the line break at text[pos], 0 when there is none. CR LF is one break; NEL, LS and PS
// count as breaks too, as they do for libyaml.
std::size_t lineBreakAt(std::string_view text, std::size_t pos);

}  // namespace yaml
