#include "platform/TextRecognizer.h"

#include <fmt/format.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace Quill::Platform {

struct TesseractRecognizer::Engine {
    tesseract::TessBaseAPI api;
};

TesseractRecognizer::TesseractRecognizer(std::size_t engines)
    : m_limit(engines == 0 ? 1 : engines)
{
}

TesseractRecognizer::~TesseractRecognizer() = default;

Result<std::unique_ptr<TesseractRecognizer::Engine>> TesseractRecognizer::take_engine()
{
    {
        std::unique_lock lock(m_lock);
        m_freed.wait(lock, [&] { return !m_idle.empty() || m_made < m_limit; });
        if (!m_idle.empty()) {
            auto engine = std::move(m_idle.back());
            m_idle.pop_back();
            return engine;
        }
        ++m_made;
    }
    auto engine = std::make_unique<Engine>();
    if (engine->api.Init(nullptr, "chi_sim+eng", tesseract::OEM_DEFAULT) != 0) {
        std::lock_guard lock(m_lock);
        --m_made;
        m_freed.notify_one();
        return fail("the chi_sim and eng recognition models could not be loaded");
    }
    engine->api.SetPageSegMode(tesseract::PSM_AUTO);
    return engine;
}

void TesseractRecognizer::give_back(std::unique_ptr<Engine> engine)
{
    engine->api.Clear();
    std::lock_guard lock(m_lock);
    m_idle.push_back(std::move(engine));
    m_freed.notify_one();
}

namespace {

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};

} // namespace

Result<std::vector<RecognizedLine>> TesseractRecognizer::recognize(std::string_view image_bytes)
{
    auto const* data = reinterpret_cast<l_uint8 const*>(image_bytes.data());
    l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
    if (pixReadHeaderMem(data, image_bytes.size(), &format, &width, &height, &bits, &samples, &colormap) != 0)
        return fail("not an image this recogniser reads");
    if (width <= 0 || height <= 0)
        return fail("the image has no pixels");
    auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > MAX_RECOGNITION_PIXELS)
        return fail(fmt::format(
            "the image has {} × {} pixels, more than {} million", width, height, MAX_RECOGNITION_PIXELS / 1'000'000));
    std::unique_ptr<Pix, PixDeleter> pix(pixReadMem(data, image_bytes.size()));
    if (!pix)
        return fail("the image could not be decoded");

    auto engine = TRY(take_engine());
    engine->api.SetImage(pix.get());
    if (engine->api.Recognize(nullptr) != 0) {
        give_back(std::move(engine));
        return fail("the recognition did not finish");
    }
    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> iterator(engine->api.GetIterator());
    auto const level = tesseract::RIL_TEXTLINE;
    auto full_width = static_cast<float>(width);
    auto full_height = static_cast<float>(height);
    if (iterator && !iterator->Empty(level)) {
        do {
            std::unique_ptr<char[]> text(iterator->GetUTF8Text(level));
            if (!text)
                continue;
            // Tesseract ends a line with a line feed, and the last line of a paragraph with another one.
            std::string line(text.get());
            while (line.ends_with('\n'))
                line.pop_back();
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!iterator->BoundingBox(level, &left, &top, &right, &bottom))
                continue;
            lines.push_back(RecognizedLine {
                .text = std::move(line),
                .confidence = iterator->Confidence(level) / 100.0f,
                .x = static_cast<float>(left) / full_width,
                .y = 1.0f - static_cast<float>(bottom) / full_height,
                .w = static_cast<float>(right - left) / full_width,
                .h = static_cast<float>(bottom - top) / full_height,
            });
        } while (iterator->Next(level));
    }
    iterator.reset();
    give_back(std::move(engine));
    return lines;
}

} // namespace Quill::Platform
