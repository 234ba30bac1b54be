#pragma once
// The line services: a sung or played melodic line analysed (spectrogram and
// suggested bands), isolated into its own file, transcribed into notes on the
// mix's beat grid, and previewed with its notes. They read and write files
// only; no engine state, no lock.

#include "application/service/service_error.hpp"
#include "records/line_requests.hpp"
#include "records/line_results.hpp"

namespace line_service {

using service::ServiceResult;

ServiceResult<control::LineAnalysis> analyse(const control::LineAnalyseRequest& request);
ServiceResult<control::LineIsolation> isolate(const control::LineIsolateRequest& request);
ServiceResult<control::LineNotes> transcribe_notes(const control::LineNotesRequest& request);
ServiceResult<control::LinePreview> preview(const control::LinePreviewRequest& request);

// The tuning offset in semitones of the voiced frames: the circular mean of
// their fractional MIDI pitches; 0 without a voiced frame.
float tuning_offset(const line::PitchTrack& track);

}  // namespace line_service
