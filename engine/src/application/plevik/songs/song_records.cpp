#include "application/plevik/songs/song_records.hpp"
