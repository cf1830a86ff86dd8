// A library that answers like sherpa-onnx of another release.
extern "C" {
char const* SherpaOnnxGetVersionStr()
{
    return "1.12.0";
}
void* SherpaOnnxCreateOfflineTts(void const*)
{
    return nullptr;
}
void* SherpaOnnxOfflineTtsGenerateWithConfig(void const*, char const*, void const*, void*, void*)
{
    return nullptr;
}
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(void const*) { }
void SherpaOnnxDestroyOfflineTts(void const*) { }
}
