// PNG by the Windows Imaging Component's encoder (windowscodecs), through COM,
// into a stream in memory.
#include <windows.h>
#include <wincodec.h>

#include "demo/picture.h"

namespace kvtool {

namespace {

std::string Failed(const char *step, HRESULT hr) {
    char text[96];
    wsprintfA(text, "%s failed (HRESULT 0x%08lX)", step, static_cast<unsigned long>(hr));
    return text;
}

template <class T> void Drop(T *&p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

} // namespace

bool EncodePng(const Image &image, std::vector<uint8_t> *png, std::string *error) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return *error = Failed("CoInitializeEx", init), false;

    IWICImagingFactory *factory = nullptr;
    IStream *stream = nullptr;
    IWICBitmapEncoder *encoder = nullptr;
    IWICBitmapFrameEncode *frame = nullptr;
    // WIC's 24-bit format is blue, green, red.
    std::vector<uint8_t> bgr(image.rgb.size());
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        bgr[i] = image.rgb[i + 2];
        bgr[i + 1] = image.rgb[i + 1];
        bgr[i + 2] = image.rgb[i];
    }
    const UINT stride = image.width * 3;
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;

    // Each step runs while all before it succeeded; `step` names the one that failed.
    HRESULT hr = S_OK;
    const char *step = "";
    auto then = [&](const char *what, auto call) {
        if (FAILED(hr)) return;
        step = what;
        hr = call();
    };
    then("creating the imaging factory", [&] {
        return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void **>(&factory));
    });
    then("CreateStreamOnHGlobal", [&] { return CreateStreamOnHGlobal(nullptr, TRUE, &stream); });
    then("creating the PNG encoder",
         [&] { return factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder); });
    then("starting the encoder", [&] { return encoder->Initialize(stream, WICBitmapEncoderNoCache); });
    then("CreateNewFrame", [&] { return encoder->CreateNewFrame(&frame, nullptr); });
    then("starting the frame", [&] { return frame->Initialize(nullptr); });
    then("SetSize", [&] { return frame->SetSize(image.width, image.height); });
    then("SetPixelFormat", [&] { return frame->SetPixelFormat(&format); });
    then("SetPixelFormat (24-bit BGR not taken)",
         [&] { return IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) ? S_OK : E_FAIL; });
    then("WritePixels",
         [&] { return frame->WritePixels(image.height, stride, static_cast<UINT>(bgr.size()), bgr.data()); });
    then("committing the frame", [&] { return frame->Commit(); });
    then("committing the encoder", [&] { return encoder->Commit(); });
    if (SUCCEEDED(hr)) {
        // The stream's position is where the encoder stopped writing.
        ULARGE_INTEGER end;
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        step = "reading the stream";
        hr = stream->Seek(zero, STREAM_SEEK_CUR, &end);
        HGLOBAL memory = nullptr;
        if (SUCCEEDED(hr)) hr = GetHGlobalFromStream(stream, &memory);
        const void *bytes = SUCCEEDED(hr) ? GlobalLock(memory) : nullptr;
        if (bytes != nullptr) {
            const uint8_t *first = static_cast<const uint8_t *>(bytes);
            png->assign(first, first + end.QuadPart);
            GlobalUnlock(memory);
        } else if (SUCCEEDED(hr)) {
            hr = E_FAIL;
        }
    }
    Drop(frame);
    Drop(encoder);
    Drop(stream);
    Drop(factory);
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) return *error = Failed(step, hr), false;
    return true;
}

} // namespace kvtool
