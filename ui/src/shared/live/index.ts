export * from './gesture'
export * from './feeds'
