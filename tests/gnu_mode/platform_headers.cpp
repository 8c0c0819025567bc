#if !defined(linux)
#error "expected a GNU mode, where linux is a predefined macro"
#endif

#include "audio/capture/capture.h"
#include "audio/pipeline/active_pipeline.h"
#include "audio/pipeline/devices/input_stream.h"
#include "audio/pipeline/devices/speaker_stream.h"
#include "audio/pipeline/input/input_handle.h"
#include "audio/pipeline/output/speaker_handles.h"
#include "audio/pipeline/output_state.h"
#include "audio/plugins/vst3_abi.h"
#include "audio/system_audio/applications.h"
#include "audio/system_audio/icons.h"
#include "audio/virtual_device/virtual_device.h"
#include "audio/volume/device_volume.h"
#include "audio/volume/watch.h"
