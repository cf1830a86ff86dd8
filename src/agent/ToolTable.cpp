#include "agent/Tools.h"

namespace Quill {

// The assistant's built-in tools in the order the model sees them. Web tools are rows 13 to 15.
std::array<BuiltinTool, BUILTIN_TOOL_COUNT> const
    BUILTIN_TOOLS {
        {
            { "get_context",
                "读取当前时间、操作系统、用户主目录，以及计划和便签的数量。回答「今天几号」「待办有什么」之前先调用它"
                "。",
                R"({"type":"object","properties":{},"additionalProperties":false})", false },
            { "list_dir",
                "列出一个文件夹的内容：名称、是否文件夹、大小和修改时间（整理文件时修改时间很重要）。用 offset/limit "
                "分页，一次最多 200 条，"
                "并告诉你一共有多少条。整理一个很满的文件夹之前先调用它。",
                R"({"type":"object","properties":{"path":{"type":"string","description":"文件夹路径；省略时为用户主目录，可用 ~ 和相对路径"},"hidden":{"type":"boolean","description":"是否列出以点开头的隐藏项，默认 false"},"offset":{"type":"integer","description":"从第几条开始（从 0 起），默认 0"},"limit":{"type":"integer","description":"本次最多列出几条，1–200，默认 80"}},"additionalProperties":false})",
                false },
            { "device_layout",
                "给出桌面、下载、文稿、图片、音乐、影片、用户主目录和各磁盘的准确绝对路径。用户提到这些位置时先调用它；"
                "不要为了找桌面去扫描整台电脑，也不要自己拼「~/Desktop」。",
                R"({"type":"object","properties":{},"additionalProperties":false})", false },
            { "file_ops",
                "批量整理文件：新建文件夹、移动、重命名，按顺序执行；一次最多 200 "
                "项，更多请分几次。移动和重命名从不覆盖（重名时变成「名字 (2)」）。"
                "不允许删除：delete/trash "
                "会被拒绝，这时请告诉用户「我没有删除文件的权限，请你自己在文件面板里删」，不要换个名字重试。"
                "在桌面、下载、文稿等常用文件夹和磁盘之外的操作（包括家目录本身），或涉及以点开头的隐藏项，会先请用户允"
                "许。",
                R"({"type":"object","properties":{"ops":{"type":"array","description":"要按顺序执行的操作","items":{"type":"object","properties":{"action":{"type":"string","enum":["mkdir","move","rename"],"description":"操作类型"},"path":{"type":"string","description":"mkdir 时为父文件夹，其余为要处理的项目；绝对路径或 ~ 开头"},"name":{"type":"string","description":"mkdir 的新文件夹名或 rename 的新名字，只写名字"},"dest":{"type":"string","description":"move 的目标文件夹（必须已存在）"}},"required":["action","path"],"additionalProperties":false}}},"required":["ops"],"additionalProperties":false})",
                false },
            { "list_plans", "列出全部计划：标题、截止日期、进度、是否完成。",
                R"({"type":"object","properties":{},"additionalProperties":false})", false },
            { "list_notes", "列出便签（置顶的在前，其余按更新时间）。",
                R"({"type":"object","properties":{},"additionalProperties":false})", false },
            { "read_file", "读取一个文本文件（最多 8000 字）；不是文本的文件会被拒绝。需要用户确认。",
                R"({"type":"object","properties":{"path":{"type":"string","description":"文件路径，绝对路径或 ~ 开头"}},"required":["path"],"additionalProperties":false})",
                true },
            { "open_path", "用系统默认程序打开一个文件或文件夹。需要用户确认。",
                R"({"type":"object","properties":{"path":{"type":"string","description":"要打开的文件或文件夹路径"}},"required":["path"],"additionalProperties":false})",
                true },
            { "create_note", "新建一条便签，纯文本。需要用户确认。",
                R"({"type":"object","properties":{"body":{"type":"string","description":"便签正文，纯文本"}},"required":["body"],"additionalProperties":false})",
                true },
            { "create_plan", "新建一条计划（待办）。需要用户确认。",
                R"({"type":"object","properties":{"title":{"type":"string","description":"计划标题，一句话"},"note":{"type":"string","description":"备注，可省略"},"due":{"type":"string","description":"截止日期 YYYY-MM-DD；没有明确日期就省略"}},"required":["title"],"additionalProperties":false})",
                true },
            { "create_doc",
                "把写好的长文保存为文档库里的一篇文档（可编辑、有版本）。长文先保存第一节，再用 append_doc 接着写。"
                "回答里有它在磁盘上的绝对路径，用户问文件在哪时照实说出。需要用户确认。",
                R"({"type":"object","properties":{"title":{"type":"string","description":"文档标题"},"body":{"type":"string","description":"Markdown 正文；第一版只放第一节"},"folder":{"type":"string","description":"文件夹（分区）名，可省略"}},"required":["title","body"],"additionalProperties":false})",
                true },
            { "append_doc",
                "在已有文档末尾追加一节；id 只能是本轮 create_doc "
                "返回的那个。它不能新建文档，也不能改已有的文字。回答里有磁盘路径。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"create_doc 回答里的文档编号"},"body":{"type":"string","description":"要追加的 Markdown 一节，接在一个空行之后"}},"required":["id","body"],"additionalProperties":false})",
                true },
            { "web_fetch",
                "读取一个网页的正文（去掉脚本和标签，最多 8000 "
                "字）。只用于用户给的链接或核对一个公开页面；它不能搜索。",
                R"({"type":"object","properties":{"url":{"type":"string","description":"网页地址，必须以 http:// 或 https:// 开头"}},"required":["url"],"additionalProperties":false})",
                false },
            { "web_search",
                "在公开网络上搜索，返回前几条结果的标题、地址和摘要，依次尝试「搜狗 → 360 → Bing → "
                "DuckDuckGo」。用户问到没有链接的事情时使用；"
                "要读正文再用 web_fetch；最多 8 条。",
                R"({"type":"object","properties":{"query":{"type":"string","description":"搜索词"},"limit":{"type":"integer","description":"返回几条，1–8，默认 5"}},"required":["query"],"additionalProperties":false})",
                false },
            { "oil_price",
                "查询一个城市今天的油价（89、92、95 号汽油和 0 号柴油，元/升），附最近一次调价日期、涨跌和来源地址。"
                "数值是地区最高零售指导价，不是某个加油站的价格；查不到时会说明原因。",
                R"({"type":"object","properties":{"city":{"type":"string","description":"地级市名；省略时用上次问过的城市"}},"required":[],"additionalProperties":false})",
                false },
            { "remember",
                "记下一条关于用户的长期事实（偏好、身份、习惯、正在做的事），跨会话保留；一句话，最多 300 "
                "字。只在用户明确想让你记住或说明自己背景时使用，"
                "不要记一次性的任务细节。需要用户确认。",
                R"({"type":"object","properties":{"body":{"type":"string","description":"要记住的一句话"}},"required":["body"],"additionalProperties":false})",
                true },
            { "forget", "删除一条长期记忆。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"系统提示里记忆部分的 #N 编号"}},"required":["id"],"additionalProperties":false})",
                true },
            { "list_flows",
                "列出用户的工作流（编号、名称、步骤、何时运行、是否启用）。回答现有工作流的问题之前先调用它。",
                R"({"type":"object","properties":{},"additionalProperties":false})", false },
            { "create_flow",
                "用一句话新建一个工作流；步骤、风险等级和运行时间由系统生成并检查。不要用 create_note "
                "假装建了工作流。需要用户确认。",
                R"({"type":"object","properties":{"goal":{"type":"string","description":"用户的原话，保留其中的时间和对象"}},"required":["goal"],"additionalProperties":false})",
                true },
            { "set_flow_trigger",
                "修改已有工作流的触发方式；不要为了改触发方式再建一个工作流。需要用户确认。", R"({"type":"object","properties":{"id":{"type":"integer","description":"list_flows 里的编号"},"kind":{"type":"string","enum":["manual","schedule","launch","date_change"],"description":"触发方式"},"launchMode":{"type":"string","enum":["once_per_day","every_launch"],"description":"仅 launch 时使用"},"cron":{"type":"string","description":"五段式 cron，schedule 时必填"}},"required":["id","kind"],"additionalProperties":false})",
                true },
            { "run_flow", "立即运行一个已有的工作流，返回每一步的输出；运行之前不要宣布结果。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"工作流编号"}},"required":["id"],"additionalProperties":false})",
                true },
            { "mail_overview", "邮箱账户、未读数、最近邮件的主题和发件人，不含正文；要看正文用 mail_read。",
                R"({"type":"object","properties":{"account":{"type":"string","description":"本工具给出的 id=…；省略为全部账户"},"limit":{"type":"integer","description":"条数，1–40，默认 15"},"unread_only":{"type":"boolean","description":"只看未读，默认 false"}},"additionalProperties":false})",
                false },
            { "mail_read", "读取一封邮件的正文；正文不在本机时回答会说明：不要重试，也不要凭主题猜内容。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"mail_overview 里的 # 编号"}},"required":["id"],"additionalProperties":false})",
                true },
            { "feed_overview", "订阅源、未读数、最近条目的标题和来源，不含正文；要看正文用 feed_read。",
                R"({"type":"object","properties":{"source":{"type":"string","description":"本工具给出的 id=…；省略为全部"},"limit":{"type":"integer","description":"条数，1–40，默认 15"},"unread_only":{"type":"boolean","description":"只看未读，默认 false"}},"additionalProperties":false})",
                false },
            { "feed_read", "读取一条订阅条目保存在本机的正文；正文为空时不要编造。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"feed_overview 里的 # 编号"}},"required":["id"],"additionalProperties":false})",
                true },
            { "feed_subscribe",
                "添加一个 RSS/Atom "
                "订阅，立即同步一次并报告最新标题。三种用法：preset（目录里的键或中文名）、url，或都不给（返回目录供选"
                "择）。"
                "目录键：cnbc-markets、bloomberg-markets、bloomberg-tech、bloomberg-politics、wsj-markets、ft、bbc-"
                "business、nikkei-asia、"
                "marketwatch-top、scmp-"
                "business、wallstreetcn。不要让用户自己去添加，也不要说你不能订阅。需要用户确认。",
                R"({"type":"object","properties":{"preset":{"type":"string","description":"目录里的键或中文名"},"url":{"type":"string","description":"订阅地址，或含有订阅链接的网页"},"title":{"type":"string","description":"显示名称"},"group":{"type":"string","description":"分组"}},"additionalProperties":false})",
                true },
            { "learn_overview", "学习主题及其数量；给出主题时列出它的资料、进度和转写长度。",
                R"({"type":"object","properties":{"topic":{"type":"integer","description":"本工具给出的主题 # 编号；省略时只列主题"},"limit":{"type":"integer","description":"条数，1–60，默认 30"}},"additionalProperties":false})",
                false },
            { "learn_notes", "学习笔记：标题、所属和正文开头；全文用 learn_read（kind=note）。",
                R"({"type":"object","properties":{"topic":{"type":"integer","description":"主题编号"},"material":{"type":"integer","description":"资料编号"},"limit":{"type":"integer","description":"条数，1–50，默认 20"}},"additionalProperties":false})",
                false },
            { "learn_read", "读取一条学习笔记的全文或一份资料的转写。需要用户确认。",
                R"({"type":"object","properties":{"kind":{"type":"string","enum":["note","material"],"description":"读笔记还是资料"},"id":{"type":"integer","description":"编号"}},"required":["kind","id"],"additionalProperties":false})",
                true },
            { "asset_list", "列出素材库的条目和各类占用空间；不改动也不打开任何东西（打开用 open_path）。",
                R"({"type":"object","properties":{"kind":{"type":"string","description":"类别，如 image / audio / video / doc"},"include_archived":{"type":"boolean","description":"包括已归档的，默认 false"},"limit":{"type":"integer","description":"条数，1–60，默认 30"}},"additionalProperties":false})",
                false },
            { "project_list", "工作项目：名称、状态、磁盘上的文件夹、未完成计划和文档。",
                R"({"type":"object","properties":{"include_closed":{"type":"boolean","description":"包括已结束的项目，默认 false"}},"additionalProperties":false})",
                false },
            { "doc_list", "文档库里的文档：标题、分区、长度、所属项目；正文用 doc_read，关键词用 search。",
                R"({"type":"object","properties":{"folder":{"type":"string","description":"只看这个分区；省略为全部"},"limit":{"type":"integer","description":"条数，1–60，默认 30"}},"additionalProperties":false})",
                false },
            { "doc_read", "读取一篇文档的全文；不要凭标题猜内容。需要用户确认。",
                R"({"type":"object","properties":{"id":{"type":"integer","description":"doc_list 或 search 里的编号"}},"required":["id"],"additionalProperties":false})",
                true },
            { "search",
                "在计划、便签和文档里按关键词搜索；用它代替猜测或全部列出。不搜邮件和订阅（用 mail_overview / "
                "feed_overview）。",
                R"({"type":"object","properties":{"query":{"type":"string","description":"一个或几个词，用空格分开"},"limit":{"type":"integer","description":"条数，1–30，默认 12"}},"required":["query"],"additionalProperties":false})",
                false },
        }
    };

} // namespace Quill
