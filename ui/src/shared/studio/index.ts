export * from './keys'
export * from './drag'
export * from './tracks'
export * from './layout'
