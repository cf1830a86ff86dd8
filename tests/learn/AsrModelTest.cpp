#include "learn/asr/Model.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

TEST(AsrModel, TheResourcesSubfolderWinsAndOnlyTheFolderIsChecked)
{
    TempDir dir;
    auto app = dir.path() / "app";
    auto development = dir.path() / "source" / "resources";
    EXPECT_EQ(asr_model_dir(std::nullopt), std::nullopt);
    EXPECT_EQ(asr_model_dir(app, development), std::nullopt);

    fs::create_directories(sense_voice_dir(development));
    EXPECT_EQ(asr_model_dir(app, development), development);
    EXPECT_EQ(asr_model_dir(std::nullopt, development), development);
    fs::create_directories(sense_voice_dir(app));
    EXPECT_EQ(asr_model_dir(app, development), app);
    fs::create_directories(sense_voice_dir(app / "resources"));
    EXPECT_EQ(asr_model_dir(app, development), app / "resources");

    auto folder = sense_voice_dir(app);
    EXPECT_EQ(folder, app / "asr" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17");
    EXPECT_EQ(asr_missing_model_files(app),
        (std::vector<std::string> { (folder / "model.int8.onnx").string(), (folder / "tokens.txt").string() }));
    fs::create_directories(folder / "model.int8.onnx"); // a folder is no model file
    write_text(folder / "tokens.txt", "a 0\n");
    EXPECT_EQ(asr_missing_model_files(app), (std::vector<std::string> { (folder / "model.int8.onnx").string() }));
    fs::remove(folder / "model.int8.onnx");
    write_text(folder / "model.int8.onnx", "");
    EXPECT_TRUE(asr_missing_model_files(app).empty());
}

TEST(AsrModel, WorkFoldersAreNewAndPrivate)
{
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
    auto first = asr_temp_dir("voice");
    auto second = asr_temp_dir("voice");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir.path() / "tmp");
    EXPECT_TRUE(first->filename().string().starts_with(fmt::format("zvk-voice-{}-", ::getpid())));
    struct stat info { };
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(*first));

    write_text(dir.path() / "blocked", "");
    ScopedEnv blocked("TMPDIR", (dir.path() / "blocked").string());
    auto refused = asr_temp_dir("asr");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("建不了临时目录 " + (dir.path() / "blocked").string() + "/zvk-asr-"))
        << refused.error();
}
