import { describe, expect, it } from 'vitest'
import { nextTick, watch } from 'vue'
import { lazyMenu } from './lazy_menu'

describe('lazy menu', () => {
  it('is built first and opened on the next tick', async () => {
    const menu = lazyMenu()
    const seen: [boolean, boolean][] = []
    watch([menu.active, menu.open], ([a, o]) => seen.push([a, o]), { flush: 'sync' })
    expect([menu.active.value, menu.open.value]).toEqual([false, false])
    const done = menu.activate()
    expect([menu.active.value, menu.open.value]).toEqual([true, false])
    await done
    await nextTick()
    expect(seen).toEqual([[true, false], [true, true]])
  })
})
