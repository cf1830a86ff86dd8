#pragma once

#include "common/Result.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Platform {

// One recognised line of text: its text, the recogniser's confidence from 0 to 1, and its box in fractions of the
// image's width and height with the origin at the lower-left corner (y is the bottom edge, growing upwards).
struct RecognizedLine {
    std::string text;
    float confidence { 0 };
    float x { 0 };
    float y { 0 };
    float w { 0 };
    float h { 0 };
};

// Text recognition in images (Chinese and English), on this computer. Answers the lines in the recogniser's own
// order, or an error text when the bytes are no image it can read or the recognition failed. Blocks its thread.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    virtual Result<std::vector<RecognizedLine>> recognize(std::string_view image_bytes) = 0;
};

// Images above this many pixels are refused before they are decoded.
inline constexpr std::uint64_t MAX_RECOGNITION_PIXELS = 50'000'000;

// Tesseract with the "chi_sim+eng" models and automatic page segmentation, line by line. A Tesseract engine serves
// one thread at a time and holds about 80 MB, so at most `engines` of them are made, on demand, and shared.
class TesseractRecognizer final : public TextRecognizer {
public:
    explicit TesseractRecognizer(std::size_t engines = 2);
    ~TesseractRecognizer() override;
    Result<std::vector<RecognizedLine>> recognize(std::string_view image_bytes) override;

private:
    struct Engine;
    Result<std::unique_ptr<Engine>> take_engine();
    void give_back(std::unique_ptr<Engine> engine);

    std::size_t m_limit;
    std::mutex m_lock;
    std::condition_variable m_freed;
    std::size_t m_made { 0 };
    std::vector<std::unique_ptr<Engine>> m_idle;
};

// A recogniser double: answers fixed lines or a fixed failure, and counts its calls.
class ScriptedRecognizer final : public TextRecognizer {
public:
    explicit ScriptedRecognizer(Result<std::vector<RecognizedLine>> answer = std::vector<RecognizedLine>())
        : m_answer(std::move(answer))
    {
    }
    Result<std::vector<RecognizedLine>> recognize(std::string_view image_bytes) override
    {
        std::lock_guard lock(m_lock);
        m_seen.emplace_back(image_bytes);
        return m_answer;
    }
    void set_answer(Result<std::vector<RecognizedLine>> answer)
    {
        std::lock_guard lock(m_lock);
        m_answer = std::move(answer);
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_lock);
        return m_seen;
    }

private:
    Result<std::vector<RecognizedLine>> m_answer;
    mutable std::mutex m_lock;
    std::vector<std::string> m_seen;
};

} // namespace Quill::Platform
