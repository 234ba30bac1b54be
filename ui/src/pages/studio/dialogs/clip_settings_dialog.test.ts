import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ClipSettingsDialog from './ClipSettingsDialog.vue'

const inspector = (clip: Record<string, number>) => ({ clip, track: { takes: [{ n: 1 }] } })
const field = (id: string) => document.getElementById(id) as HTMLInputElement

describe('clip settings dialog', () => {
  it('keeps what is being typed when an earlier edit changes the clip, and shows the clip once the field is left', async () => {
    const w = mount(ClipSettingsDialog, {
      attachTo: document.body,
      props: { inspector: inspector({ gain_db: 0, fade_out_ms: 0 }), clip: { track: 'Guitar', n: 2 } },
    })
    await nextTick()
    const fade = field('clip-fade-out')
    fade.focus()
    fade.value = '500'
    fade.dispatchEvent(new Event('input'))
    // The gain edit sent before lands while the fade is typed.
    await w.setProps({ inspector: inspector({ gain_db: -6, fade_out_ms: 0 }) })
    expect(field('clip-fade-out').value).toBe('500')
    expect(field('clip-gain').value).toBe('-6')
    field('clip-fade-out').dispatchEvent(new Event('change'))
    expect(w.emitted('configure')).toEqual([[{ fade_out_ms: 500 }]])
    field('clip-gain').focus()
    await w.setProps({ inspector: inspector({ gain_db: -6, fade_out_ms: 250 }) })
    expect(field('clip-fade-out').value).toBe('250')
    w.unmount()
  })
})
