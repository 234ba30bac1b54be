import { nextTick, ref } from 'vue'

// A menu built on first use: a plain button stands in until pressed, then the menu is made and
// opened once it is in place, so a list of many rows costs one button each.
export function lazyMenu() {
  const active = ref(false)
  const open = ref(false)
  async function activate(): Promise<void> {
    active.value = true
    await nextTick()
    open.value = true
  }
  return { active, open, activate }
}
