#include "application/plevik/song_records.hpp"
