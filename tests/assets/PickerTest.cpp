#include "AssetFixture.h"
#include "common/UiLanguage.h"
#include "platform/FileDialog.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class CrashingDialog final : public Platform::FileDialog {
public:
    Result<std::optional<fs::path>> choose_file(Platform::OpenFileOptions const&) override
    {
        throw std::runtime_error("dialog crashed");
    }
    Result<std::optional<fs::path>> choose_folder(std::string const&) override
    {
        throw std::runtime_error("dialog crashed");
    }
};

// The managed dialog, which hands each call to the dialog the test put in place.
class ForwardingDialog final : public Platform::FileDialog {
public:
    std::shared_ptr<Platform::FileDialog> target;
    Result<std::optional<fs::path>> choose_file(Platform::OpenFileOptions const& options) override
    {
        return target->choose_file(options);
    }
    Result<std::optional<fs::path>> choose_folder(std::string const& prompt) override
    {
        return target->choose_folder(prompt);
    }
    Result<std::vector<fs::path>> choose_files(std::string const& prompt) override
    {
        return target->choose_files(prompt);
    }
};

class AssetPickers : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        app.manage<Platform::FileDialog>(m_forwarding);
    }
    void use(Platform::ScriptedFileDialog dialog)
    {
        m_dialog = std::make_shared<Platform::ScriptedFileDialog>(dialog);
        m_forwarding->target = m_dialog;
    }
    void TearDown() override
    {
        set_ui_english(false);
        AssetFixture::TearDown();
    }
    std::shared_ptr<Platform::ScriptedFileDialog> m_dialog;
    std::shared_ptr<ForwardingDialog> m_forwarding = std::make_shared<ForwardingDialog>();
};

} // namespace

TEST_F(AssetPickers, FilesInOrderCancelAndTheEnglishPrompt)
{
    use(Platform::ScriptedFileDialog::answering_files({ "/data/b.png", "/data/a.png" }));
    EXPECT_EQ(call("asset_pick_files"), (Json { "/data/b.png", "/data/a.png" }));
    set_ui_english(true);
    call("asset_pick_files");
    EXPECT_EQ(m_dialog->file_prompts(),
        (std::vector<std::string> { "选择要导入的素材（可多选）", "Choose Assets to Import (multiple)" }));

    use(Platform::ScriptedFileDialog::cancelled());
    EXPECT_EQ(call("asset_pick_files"), Json::array());
    EXPECT_EQ(call("asset_pick_folder"), nullptr);

    use(Platform::ScriptedFileDialog::failing("no display to show a file dialog on"));
    EXPECT_EQ(refusal("asset_pick_files"), "打不开系统选择框：no display to show a file dialog on");
    EXPECT_EQ(refusal("asset_pick_folder"), "打不开系统选择框：no display to show a file dialog on");

    m_forwarding->target = std::make_shared<CrashingDialog>();
    EXPECT_EQ(refusal("asset_pick_files").rfind("打开选择框失败：", 0), 0u);
    EXPECT_EQ(refusal("asset_pick_folder").rfind("打开选择框失败：", 0), 0u);
}

TEST_F(AssetPickers, FolderPromptsByPurposeAndTrailingSlashes)
{
    struct Case {
        char const* answer;
        Json purpose;
        Json expected;
        char const* prompt;
    };
    Case const cases[] = {
        { "/srv/data/", "export", "/srv/data", "选择复制到哪里" },
        { "/srv/data//", "import", "/srv/data", "选择要导入的文件夹" },
        { "/srv/data", "Export", "/srv/data", "选择要导入的文件夹" },
        { "/", nullptr, nullptr, "选择要导入的文件夹" },
    };
    for (auto const& c : cases) {
        use(Platform::ScriptedFileDialog::answering(c.answer));
        Json arguments = Json::object();
        if (!c.purpose.is_null())
            arguments["purpose"] = c.purpose;
        EXPECT_EQ(call("asset_pick_folder", arguments), c.expected) << c.answer;
        EXPECT_EQ(m_dialog->folder_prompts(), (std::vector<std::string> { c.prompt })) << c.answer;
    }
}
