// The studio page's first entry, run before the main script: its largest reads leave at once.
import { sendStudioReads } from './early_reads'

sendStudioReads()
