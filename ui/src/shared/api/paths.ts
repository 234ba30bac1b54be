// Hand-written description of the backend routes the shared script calls.

export type Language = 'fr' | 'en'
export type ThemeName = 'night' | 'ember' | 'forest'

export interface Preferences {
  language?: Language
  theme?: ThemeName
}

export interface Edit {
  family?: string
  [member: string]: unknown
}

export interface EditResponse {
  detail?: unknown
  refused?: { key: string; params?: Record<string, unknown> }
}

type Json<T> = { content: { 'application/json': T } }
type ErrorBody = { error?: string; code?: string; params?: Record<string, unknown> }

export interface paths {
  '/api/preferences': {
    parameters: { query?: never; header?: never; path?: never; cookie?: never }
    get: {
      parameters: { query?: never; header?: never; path?: never; cookie?: never }
      requestBody?: never
      responses: { 200: Json<Preferences>; default: Json<ErrorBody> }
    }
    post: {
      parameters: { query?: never; header?: never; path?: never; cookie?: never }
      requestBody: Json<Preferences>
      responses: { 200: Json<Preferences>; default: Json<ErrorBody> }
    }
  }
  '/api/session/edit': {
    parameters: { query?: never; header?: never; path?: never; cookie?: never }
    post: {
      parameters: { query?: never; header?: never; path?: never; cookie?: never }
      requestBody: Json<{ song: string | null; edit: Edit }>
      responses: { 200: Json<EditResponse>; default: Json<ErrorBody> }
    }
  }
}
